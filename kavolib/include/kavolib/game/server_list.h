#pragma once

// The server-list service: a game client's ServerListRequest becomes a job; the service fetches
// the service's server list (JSON), adds the relay servers of the built-in settings, encodes
// it as a ServerList protobuf message with every text in UTF-16LE, and sends it back as
// ServerListResponse. A failed request is only logged: the client gets no answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "kavolib/game/state.h"
#include "kavolib/server_list.pb.h"

namespace kavolib::game {

// The service of one launcher window. Takes every job waiting at that moment, drops those of
// clients that have gone, and answers the rest, in the order queued, from one request; returns
// once every sender is gone and the queue is empty. Blocking: runs on the blocking pool.
void serve_server_list(ServerListQueue::Receiver receiver);

// One request to SERVER_LIST_URL: the encoded ServerList, or the failure's text.
kavo::Result<std::string> fetch_server_list();

// The ServerList of a server-list document, with the relays of the built-in settings (or of
// `config`) after the document's servers; the relays are read only after the servers. Fails
// with "No Servers found in JSON" when `servers` is no array, and when more servers than the
// limit would be encoded.
kavo::Result<wire::ServerList> parse_server_list(const kavo::Json& root);
kavo::Result<wire::ServerList> parse_server_list(const kavo::Json& root, const kavo::Json& config);

// The RELAY_SERVERS member of the built-in settings (or of `config`) as an array: empty when it
// is missing or no array.
kavo::Json get_relay_servers();
kavo::Json get_relay_servers(const kavo::Json& config);

// A dotted IPv4 address of at most 15 characters, four decimal numbers 0-255 without leading
// zeros, as a * 2^24 + b * 2^16 + c * 2^8 + d.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// The character counts of a characters-count text ("3|2801,3,2802,1": server id and count in
// pairs after the bar), as a diagnostic; parse_credentials_string logs them.
std::map<std::uint32_t, std::uint32_t> parse_character_counts(std::string_view raw);
void parse_credentials_string(std::string_view raw);

}  // namespace kavolib::game
