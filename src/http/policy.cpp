#include "http/policy.h"

#include <chrono>
#include <utility>

namespace kavo::http {
namespace {

using std::chrono::seconds;

constexpr std::string_view kAccountUserAgent = "Kavo Game Launcher";

}  // namespace

// The one table of the program's clients. Anything not named keeps the client's default: no
// total limit, libcurl's connect limit, no read gap, no cookies, no user agent.
ClientSettings client_settings(ClientUse use) {
  ClientSettings s;
  switch (use) {
    case ClientUse::Account:
      s.total_timeout = seconds(300);
      s.connect_timeout = seconds(30);
      s.cookie_store = true;
      s.user_agent = std::string(kAccountUserAgent);
      s.validate_redirects = true;
      break;
    case ClientUse::NewsFeed:
      s.total_timeout = seconds(10);
      s.connect_timeout = seconds(5);
      break;
    case ClientUse::PlayerCount:
      s.total_timeout = seconds(10);
      s.connect_timeout = seconds(5);
      s.headers = {{"Accept", "application/json"}};
      break;
    case ClientUse::FileServerCheck:
      s.total_timeout = seconds(300);
      s.connect_timeout = seconds(30);
      s.idle_connections_per_host = 10;
      break;
    case ClientUse::LauncherDownload:
    case ClientUse::ServerFileList:
      s.total_timeout = seconds(300);
      s.connect_timeout = seconds(30);
      s.idle_connections_per_host = 10;
      s.validate_redirects = true;
      break;
    case ClientUse::GameDownloads:
      // No total limit: a large file may take long; a stalled one is caught by the read gap.
      s.connect_timeout = seconds(30);
      s.read_gap = seconds(120);
      s.idle_connections_per_host = 10;
      s.validate_redirects = true;
      break;
    case ClientUse::TokenExchange:
      s.total_timeout = seconds(30);
      s.validate_redirects = true;
      break;
    case ClientUse::ServerList:
      // Defaults only: the server-list task sets 10 s on each request.
      break;
  }
  return s;
}

Result<Client> build_client_for(ClientUse use) {
  return build_client(client_settings(use));
}

Result<Client> build_http_client() {
  auto client = build_client_for(ClientUse::Account);
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  return client;
}

Result<FetchedResponse> http_get(const Client& client, std::string_view url,
                                 std::optional<uint64_t> max_body_bytes) {
  auto response = fetch(
      client, Request{.method = "GET", .url = std::string(url), .max_body_bytes = max_body_bytes});
  if (!response) return fail(std::move(response.error()));
  return FetchedResponse{
      .status = response->head.status,
      .accepts_ranges = response->head.accepts_ranges,
      .content_length = response->head.content_length,
      .body = std::move(response->body),
  };
}

}  // namespace kavo::http
