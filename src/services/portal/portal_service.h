#pragma once

// The service's portal: the forum's news feed, the player count and whether the file server
// answers. Each call builds its own client and sends one GET; run it on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kavo::portal {

// A compact JSON array text of at most 5 news items ("title", "link", "pubDate", "author").
Result<std::string> fetch_news_feed();
// The statistics endpoint's body as text, unchanged.
Result<std::string> fetch_player_count();
// True for a 2xx answer of the file server, false for any other status; the body is not read.
Result<bool> check_server_connection();

// The line-based feed scan: the first 5 finished items of an RSS text.
Json scan_news_feed(std::string_view body);
// The text between <tag> and </tag> on one line, entities decoded; none when not found.
std::optional<std::string> extract_tag_text(std::string_view line, std::string_view tag);

}  // namespace kavo::portal
