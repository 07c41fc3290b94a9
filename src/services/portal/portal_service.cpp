#include "services/portal/portal_service.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/errors.h"
#include "http/policy.h"
#include "kavo/service_profile.h"
#include "kavolib/config.h"
#include "services/portal/portal_limits.h"

namespace kavo::portal {
namespace {

std::string news_feed_url() {
  return fmt::format("https://{}/forum/thread-list-rss-feed/24/", profile::kForumHost);
}

std::string player_count_url() {
  return fmt::format("https://{}/api/latest.php?server=quellmoor", profile::kStatsHost);
}

// One GET whose body the page wants as text. A failure before the answer's head arrives is the
// request's (`request_failed` + the client's text); a failure while the body streams is the
// read's, so the page can tell "unreachable" from "cut off".
Result<std::string> fetch_text(http::ClientUse use, const std::string& url,
                               std::string_view request_failed, std::uint64_t max_body_bytes) {
  Result<http::Client> client = http::build_client_for(use);
  if (!client) return fail(client.error());

  http::Response response;
  bool head_arrived = false;
  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    head_arrived = true;
    // An error page's body is of no use to anyone: stop before it.
    return http::is_success(head.status);
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    response.body.append(chunk);
    return {};
  };

  // A longer body ends the request as a failure to read.
  http::Request request{.url = url, .max_body_bytes = max_body_bytes};
  Result<http::ResponseHead> head = http::send(*client, request, sink);
  if (!head) {
    if (head_arrived) return fail("Failed to read response: " + head.error());
    return fail(std::string(request_failed) + head.error());
  }
  if (!http::is_success(head->status)) {
    return fail("Server returned status: " + http::status_display(head->status));
  }
  response.head = std::move(*head);
  return http::body_text(response);
}

}  // namespace

Result<std::string> fetch_news_feed() {
  Result<std::string> feed =
      fetch_text(http::ClientUse::NewsFeed, news_feed_url(),
                 "Failed to fetch news feed: ", kPortalLimits.max_news_feed_bytes);
  if (!feed) return fail(feed.error());
  // body_text already repaired the bytes; replace rather than throw should that ever change.
  return scan_news_feed(*feed).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> fetch_player_count() {
  return fetch_text(http::ClientUse::PlayerCount, player_count_url(),
                    "Failed to fetch player count: ", kPortalLimits.max_player_count_bytes);
}

Result<bool> check_server_connection() {
  Result<std::string> url = kavolib::config::get_config_value("FILE_SERVER_URL");
  if (!url) return fail(url.error());
  Result<http::Client> client = http::build_client_for(http::ClientUse::FileServerCheck);
  if (!client) return fail(client.error());

  // The status alone answers the question; the body may be large or never end.
  http::BodySink sink;
  sink.on_head = [](const http::ResponseHead&) { return false; };
  sink.on_data = [](std::string_view) -> Status { return {}; };
  Result<http::ResponseHead> head = http::send(*client, http::Request{.url = *url}, sink);
  if (!head) return fail(head.error());
  return http::is_success(head->status);
}

}  // namespace kavo::portal
