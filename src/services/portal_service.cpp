/*
 * Gives every portal call a fixed answer without any network: each fetch and the connection check
 * fail with one text, the scan returns an empty array and tag extraction returns none.
 */
#include "services/portal_service.h"

namespace kavo::portal {

Result<std::string> fetch_news_feed() {
  return fail("not built yet");
}
Result<std::string> fetch_player_count() {
  return fail("not built yet");
}
Result<bool> check_server_connection() {
  return fail("not built yet");
}
Json scan_news_feed(std::string_view) {
  return Json::array();
}
std::optional<std::string> extract_tag_text(std::string_view, std::string_view) {
  return {};
}

}  // namespace kavo::portal
