#pragma once

// The HTTP client policy: the settings each use of the network is built with (one table), the
// account client, and the plain GET that sign-in uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/client.h"

namespace kavo::http {

enum class ClientUse {
  Account,           // sign-in and registration: cookies, user agent
  NewsFeed,          // fetch_news_feed
  PlayerCount,       // fetch_player_count
  FileServerCheck,   // check_server_connection
  LauncherDownload,  // update_launcher
  ServerFileList,    // get_files_to_update
  GameDownloads,     // download_all_files, one client per run
  TokenExchange,     // exchange_oauth_token
  ServerList,        // the server-list task
};

// The settings of one use, as the client table gives them.
ClientSettings client_settings(ClientUse use);

// Builds the client of one use. The error is the client's description (no prefix).
Result<Client> build_client_for(ClientUse use);

// The account client: 300 s per request, 30 s to connect, its own new cookie store, user agent
// "Kavo Game Launcher". Fails with "Failed to create HTTP client: {error}".
Result<Client> build_http_client();

struct FetchedResponse {
  uint16_t status = 0;
  bool accepts_ranges = false;
  std::optional<uint64_t> content_length;
  std::string body;  // gzip already decoded
};

// One GET; no status check, no retry. Fails with the client's error text, also when the body
// is longer than `max_body_bytes` (none: no limit).
Result<FetchedResponse> http_get(const Client& client, std::string_view url,
                                 std::optional<uint64_t> max_body_bytes);

}  // namespace kavo::http
