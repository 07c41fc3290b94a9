/*
 * Fetches the game server list from the configured URL, turns the JSON answer into a wire
 * ServerList, and answers queued client requests with its serialized bytes. serve_server_list
 * drains the queue in batches, drops jobs whose client window is gone, and runs one fetch per
 * batch. fetch_server_list reads SERVER_LIST_URL, downloads the body within the size and time
 * limits of game_limits, parses it and passes the root to build_server_list. build_server_list
 * reads each `servers` entry strictly, then appends the configured relays with defaults for their
 * missing fields. Both stop with an error once max_servers would be exceeded.
 */
#include "kavolib/game/server_list.h"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "http/client.h"
#include "http/errors.h"
#include "http/policy.h"
#include "kavolib/config.h"
#include "kavolib/game/window.h"
#include "platform/window_wire.h"

namespace kavolib::game {
namespace {

namespace log = kavo::log;
namespace http = kavo::http;
using kavo::Json;

// Relay and RELAY_SERVERS messages go to the config target; server entries are logged under the
// game target.
constexpr std::string_view kConfigLogTarget = "kavolib::config";
// Sent as last_server_id on every list and shown in the credentials log line; the document never
// supplies it.
constexpr std::uint32_t kLastServerId = 2800;
// Used when the document's sort_criterion is missing or is not a non-negative integer.
constexpr std::uint32_t kDefaultSortCriterion = 3;

// Fallbacks read_relay uses for each member a relay object lacks or has with the wrong type.
struct RelayDefaults {
  std::uint32_t id = 9999;
  std::string_view name = "Relay Server";
  std::string_view address = "127.0.0.1";
  std::uint32_t port = 7801;
  std::string_view category = "Relay";
  std::string_view title = "Relay Server";
  std::string_view queue = "no";
  std::string_view population = "Online";
};

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json& value, std::string_view key) {
  // An element that is not an object therefore reads as having no members at all, so read_server
  // drops it at its id.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A non-negative JSON integer (parsed text gives the unsigned kind; a value built in code may
// be the signed one).
bool is_unsigned(const Json* value) {
  // Floats and booleans fail both tests: 5 parsed from text passes the first test, Json(-1) fails
  // the second, and 2.0 fails both.
  return value != nullptr && (value->is_number_unsigned() ||
                              (value->is_number_integer() && value->get<std::int64_t>() >= 0));
}

std::string text_or(const Json* value, std::string_view fallback) {
  // A member of another type, such as the number 7 given as a name, yields the fallback rather
  // than an error.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::uint32_t low_32_bits(const Json& value) {
  // Only the low 32 bits are kept, so 4294967297 (2^32 + 1) yields 1.
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// JSON as a log line shows it; bytes that are not UTF-8 do not stop the line.
std::string as_json(const Json* value) {
  // Compact form; invalid UTF-8 is replaced instead of making the dump throw, so a bad name cannot
  // abort reading the entry.
  return value == nullptr ? "null" : value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The UTF-8 texts of one entry, converted to UTF-16LE only when fill writes them.
struct ServerText {
  std::string name, category, title, queue, population, unavailable_message;
};

// Every text field goes out as UTF-16LE bytes and availability as 1 or 0; the address is the
// packed value from parse_ipv4.
void fill(wire::ServerInfo& info, std::uint32_t id, const ServerText& text, std::uint32_t address,
          std::uint32_t port, bool available) {
  info.set_id(id);
  info.set_name(to_utf16le_bytes(text.name));
  info.set_category(to_utf16le_bytes(text.category));
  info.set_title(to_utf16le_bytes(text.title));
  info.set_queue(to_utf16le_bytes(text.queue));
  info.set_population(to_utf16le_bytes(text.population));
  info.set_address(address);
  info.set_port(port);
  info.set_available(available ? 1 : 0);
  info.set_unavailable_message(to_utf16le_bytes(text.unavailable_message));
}

// One element of `servers`; none (logged) when it is left out.
std::optional<wire::ServerInfo> read_server(const Json& entry) {
  const Json* id_value = member(entry, "id");
  // An id that is missing, negative, fractional or not a number drops the entry.
  if (!is_unsigned(id_value)) {
    log::error(kLogTarget, "Missing or invalid 'id' field");
    return std::nullopt;
  }
  std::uint32_t id = low_32_bits(*id_value);
  // Id 0 is skipped without a log line; 4294967296 ends up here as well, because only its low 32
  // bits are kept.
  if (id == 0) return std::nullopt;
  const Json* available_value = member(entry, "available");
  // Any positive integer counts as available; a missing field, the string "1", true or a negative
  // number all read as unavailable.
  bool available = is_unsigned(available_value) && available_value->get<std::uint64_t>() != 0;
  const Json* name = member(entry, "name");
  // This is logged before the name is checked, so a rejected entry still shows its id and raw
  // name.
  log::info(kLogTarget, "Processing server: id={}, name={}, is_available={}", id, as_json(name),
            available);
  if (name == nullptr || !name->is_string()) {
    log::error(kLogTarget, "Missing or invalid 'name' field for server {}", id);
    return std::nullopt;
  }
  // The optional texts default to empty; the unavailable message is filled in only once the
  // address and port have passed their checks.
  ServerText text{.name = name->get<std::string>(),
                  .category = text_or(member(entry, "category"), ""),
                  .title = text_or(member(entry, "title"), ""),
                  .queue = text_or(member(entry, "queue"), ""),
                  .population = text_or(member(entry, "population"), ""),
                  .unavailable_message = ""};
  const Json* address_value = member(entry, "address");
  if (address_value == nullptr || !address_value->is_string()) {
    log::error(kLogTarget, "Missing or invalid 'address' field for server {}", id);
    return std::nullopt;
  }
  std::string address_text = address_value->get<std::string>();
  // Only dotted decimal is accepted, so an entry whose address is a host name is dropped.
  std::optional<std::uint32_t> address = parse_ipv4(address_text);
  if (!address) {
    log::error(kLogTarget, "Invalid server address format: {} for server {}", address_text, id);
    return std::nullopt;
  }
  const Json* port_value = member(entry, "port");
  if (!is_unsigned(port_value)) {
    log::error(kLogTarget, "Missing or invalid 'port' field for server {}", id);
    return std::nullopt;
  }
  std::uint64_t port = port_value->get<std::uint64_t>();
  // Port 0 and anything above 65535 are rejected, so the cast to 32 bits below loses nothing.
  if (port < 1 || port > 65535) {
    log::error(kLogTarget, "Invalid port number: {} for server {}", port, id);
    return std::nullopt;
  }
  text.unavailable_message = text_or(member(entry, "unavailable_message"), "");
  wire::ServerInfo info;
  fill(info, id, text, *address, static_cast<std::uint32_t>(port), available);
  return info;
}

// One relay with the defaults for whatever it lacks; none (logged) when it is left out.
std::optional<wire::ServerInfo> read_relay(const Json& relay) {
  const RelayDefaults defaults;
  const Json* id_value = member(relay, "id");
  // A relay without a usable id gets 9999, so several such relays share that id.
  std::uint32_t id = is_unsigned(id_value) ? low_32_bits(*id_value) : defaults.id;
  ServerText text{.name = text_or(member(relay, "name"), defaults.name),
                  .category = text_or(member(relay, "category"), defaults.category),
                  .title = text_or(member(relay, "title"), defaults.title),
                  .queue = text_or(member(relay, "queue"), defaults.queue),
                  .population = text_or(member(relay, "population"), defaults.population),
                  .unavailable_message = text_or(member(relay, "unavailable_message"), "")};
  std::string address_text = text_or(member(relay, "address"), defaults.address);
  std::optional<std::uint32_t> address = parse_ipv4(address_text);
  if (!address) {
    log::error(kConfigLogTarget, "Invalid relay server address format: {}", address_text);
    return std::nullopt;
  }
  const Json* port_value = member(relay, "port");
  // A missing or non-integer port keeps 7801, but an integer outside 1..65535 drops the relay.
  std::uint64_t port = defaults.port;
  if (is_unsigned(port_value)) {
    port = port_value->get<std::uint64_t>();
    if (port < 1 || port > 65535) {
      log::error(kConfigLogTarget, "Invalid relay port number: {}", port);
      return std::nullopt;
    }
  }
  // Only the integer 0 makes a relay unavailable.
  const Json* available_value = member(relay, "available");
  // So false, "0" and 0.0 all leave a relay available.
  bool available = !(available_value != nullptr && available_value->is_number_integer() &&
                     available_value->get<std::int64_t>() == 0);
  wire::ServerInfo info;
  fill(info, id, text, *address, static_cast<std::uint32_t>(port), available);
  log::info(kConfigLogTarget, "Added relay server: {} ({}:{})", text.name, address_text, port);
  return info;
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // "+42" gives 42; "+" alone and "" give none, and "-1" fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after every digit, so the 64-bit accumulator cannot overflow; "4294967296"
    // fails on its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits at every `at` and keeps empty pieces: "a..b" gives a, an empty piece, then b, and empty
// text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t cut = text.find(at);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

// The body of a 2xx answer, capped; the status of any other (body not read).
struct FetchedList {
  // Stays zero until a response head has arrived.
  std::uint16_t status = 0;
  std::string url;
  std::string body;
};

// The sink callbacks fill `fetched` by reference. on_head accepts only 2xx, so the bodies of other
// answers are never read.
kavo::Result<FetchedList> fetch_body(const std::string& url, const GameLimits& limits) {
  kavo::Result<http::Client> client = http::build_client_for(http::ClientUse::ServerList);
  if (!client) return kavo::fail(client.error());
  FetchedList fetched;
  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) { return http::is_success(head.status); };
  sink.on_data = [&](std::string_view chunk) -> kavo::Status {
    // The size is checked before appending, so a body of exactly the limit is kept, while one byte
    // more fails the whole fetch.
    if (fetched.body.size() + chunk.size() > limits.max_server_list_bytes)
      return kavo::fail(
          fmt::format("the server list is larger than {} bytes", limits.max_server_list_bytes));
    fetched.body.append(chunk);
    return {};
  };
  http::Request request{.url = url, .timeout = limits.server_list_timeout};
  kavo::Result<http::ResponseHead> head = http::send(*client, request, sink);
  if (!head) return kavo::fail(head.error());
  fetched.status = head->status;
  // Holds the URL the response head reports, or the requested URL if that is empty; decode errors
  // name this URL.
  fetched.url = head->url.empty() ? url : head->url;
  return fetched;
}

// The ServerList of a document; the relays are asked for only once the document's servers have
// been read, so their log lines come after the servers' (and not at all when `servers` fails).
kavo::Result<wire::ServerList> build_server_list(const Json& root,
                                                 const std::function<Json()>& relay_servers) {
  // Only logs the current slot's character counts; nothing it parses shapes the list.
  parse_credentials_string(slot_characters_count());
  const Json* servers = member(root, "servers");
  // A document without a `servers` array fails outright, whereas bad entries are only skipped.
  if (servers == nullptr || !servers->is_array()) return kavo::fail("No Servers found in JSON");
  const std::size_t max_servers = game_limits().max_servers;
  auto too_many = [&] {
    return kavo::fail(fmt::format("the server list holds more than {} servers", max_servers));
  };

  wire::ServerList list;
  for (const Json& entry : *servers) {
    std::optional<wire::ServerInfo> server = read_server(entry);
    if (!server) continue;
    // Only entries that were read count toward the cap. With max_servers 2, a third valid entry
    // fails the whole list, no matter how many invalid ones came before.
    if (static_cast<std::size_t>(list.servers_size()) >= max_servers) return too_many();
    *list.add_servers() = std::move(*server);
  }
  list.set_last_server_id(kLastServerId);
  const Json* sort = member(root, "sort_criterion");
  list.set_sort_criterion(is_unsigned(sort) ? low_32_bits(*sort) : kDefaultSortCriterion);
  // Relays share the same cap and are counted on top of the document's servers.
  for (const Json& relay : relay_servers()) {
    std::optional<wire::ServerInfo> server = read_relay(relay);
    if (!server) continue;
    if (static_cast<std::size_t>(list.servers_size()) >= max_servers) return too_many();
    *list.add_servers() = std::move(*server);
  }
  return list;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0'))
      return std::nullopt;
    std::uint32_t number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number > 255) return std::nullopt;
    address = (address << 8) | number;
  }
  return address;
}

// Reads the text after the first '|' as server,count pairs: "x|5,2,7,1" gives {5:2, 7:1}. Text
// after a second '|' is ignored and a trailing odd item is dropped. A pair with a non-number is
// skipped, and a repeated server keeps its last count.
std::map<std::uint32_t, std::uint32_t> parse_character_counts(std::string_view raw) {
  std::map<std::uint32_t, std::uint32_t> counts;
  std::vector<std::string_view> parts = split(raw, '|');
  // Text without any '|' yields an empty map.
  if (parts.size() < 2) return counts;
  std::vector<std::string_view> items = split(parts[1], ',');
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    std::optional<std::uint32_t> server = parse_u32(items[i]);
    std::optional<std::uint32_t> count = parse_u32(items[i + 1]);
    if (server && count) counts[*server] = *count;
  }
  return counts;
}

void parse_credentials_string(std::string_view raw) {
  log::info(kLogTarget, "Raw credentials string: {}", raw);
  std::vector<std::string> pairs;
  for (const auto& [server, count] : parse_character_counts(raw))
    pairs.push_back(fmt::format("{}: {}", server, count));
  // The last server is always logged as 0; because the map is ordered, the pairs appear by
  // ascending server id.
  log::info(kLogTarget,
            "Parsed values - Last server: 0, Last server ID: {}, Character counts: {{{}}}",
            kLastServerId, fmt::join(pairs, ", "));
}

kavo::Json get_relay_servers(const kavo::Json& config) {
  const Json* relays = member(config, "RELAY_SERVERS");
  // A missing key is normal and logged at debug level, while a key of the wrong type is warned
  // about; both give an empty array.
  if (relays == nullptr) {
    log::debug(kConfigLogTarget, "RELAY_SERVERS not configured, returning empty list");
    return Json::array();
  }
  if (!relays->is_array()) {
    log::warn(kConfigLogTarget, "RELAY_SERVERS config value is not an array, returning empty list");
    return Json::array();
  }
  return *relays;
}

kavo::Json get_relay_servers() {
  return get_relay_servers(config::builtin_config());
}

kavo::Result<wire::ServerList> parse_server_list(const kavo::Json& root) {
  // The relays come from builtin_config, loaded when the lambda runs after the servers have been
  // read.
  return build_server_list(root, [] { return get_relay_servers(); });
}

kavo::Result<wire::ServerList> parse_server_list(const kavo::Json& root, const kavo::Json& config) {
  // The lambda captures `config` by reference; that is sound because the lambda is called before
  // this function returns.
  return build_server_list(root, [&] { return get_relay_servers(config); });
}

kavo::Result<std::string> fetch_server_list() {
  kavo::Result<std::string> url = config::get_config_value("SERVER_LIST_URL");
  if (!url) return kavo::fail(url.error());
  log::info(kLogTarget, "Fetching server list from: {}", *url);
  const GameLimits limits = game_limits();
  kavo::Result<FetchedList> fetched = fetch_body(*url, limits);
  if (!fetched) return kavo::fail(fetched.error());
  // Reached only with a non-2xx status, whose body on_head declined to read.
  if (!http::is_success(fetched->status)) {
    std::string text =
        fmt::format("Unsuccessful HTTP response: {}", http::status_display(fetched->status));
    log::error(kLogTarget, "{}", text);
    return kavo::fail(text);
  }
  // Parsed with the depth limit of everything that comes from outside.
  kavo::Result<Json> root = kavo::parse_json(fetched->body);
  // The parser's own error text is dropped; the failure instead names the final URL.
  if (!root) return kavo::fail(http::decode_error(fetched->url));
  log::info(kLogTarget, "Server list JSON received, parsing...");
  kavo::Result<wire::ServerList> list = parse_server_list(*root);
  if (!list) return kavo::fail(list.error());
  log::info(kLogTarget, "Server list parsed successfully, {} servers total", list->servers_size());
  // The result is the protobuf encoding of the list, not JSON.
  std::string bytes = list->SerializeAsString();
  // A frame this long would be refused by the client (and by our own sender).
  if (bytes.size() > kavo::platform::wire::kMaxPayloadBytes)
    return kavo::fail(
        fmt::format("the encoded server list of {} bytes is longer than a message", bytes.size()));
  return bytes;
}

// Runs until receive_all yields none. A failed fetch leaves that batch unanswered, and the loop
// moves on to the next batch.
void serve_server_list(ServerListQueue::Receiver receiver) {
  while (std::optional<std::vector<ServerListJob>> jobs = receiver.receive_all()) {
    // One fetch serves every request waiting now; a client that has gone needs none.
    std::erase_if(*jobs,
                  [](const ServerListJob& job) { return !kavo::platform::is_window(job.game); });
    // A batch whose clients have all gone costs no fetch.
    if (jobs->empty()) continue;
    kavo::Result<std::string> list = fetch_server_list();
    if (!list) {
      log::error(kLogTarget, "Failed to get server list: {}", list.error());
      continue;
    }
    for (const ServerListJob& job : *jobs) {
      // Every job gets the same bytes, and the result of send_response is not checked.
      log::info(kLogTarget, "Server list request successful, {} bytes", list->size());
      send_response(job.game, job.launcher,
                    static_cast<std::uint64_t>(LauncherMessageId::ServerListResponse), *list);
    }
  }
}

}  // namespace kavolib::game
