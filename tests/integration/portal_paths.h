// Where the forum's news feed and the statistics endpoint answer on their hosts.
#pragma once

namespace kavo::testing {

inline constexpr const char* kNewsPath = "/forum/thread-list-rss-feed/24/";
inline constexpr const char* kStatsPath = "/api/latest.php";

}  // namespace kavo::testing
