#pragma once

// The limits of the portal's calls in one place.

#include <cstdint>

namespace kavo::portal {

struct PortalLimits {
  // The most body bytes taken from the forum's feed and from the statistics endpoint. Real
  // answers are a few kilobytes; a longer body is refused while it streams.
  std::uint64_t max_news_feed_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_player_count_bytes = std::uint64_t{1} << 20;
};

inline constexpr PortalLimits kPortalLimits{};

}  // namespace kavo::portal
