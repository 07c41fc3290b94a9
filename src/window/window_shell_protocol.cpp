/*
 * Turns what crosses the web view into plain data. page_response serves assets of the app's
 * origin, with a fresh nonce and policy header for HTML; read_bridge_message checks the page's
 * address, the JSON shape and the token before yielding a command; answer_text and event_script
 * serialize what goes back. The token from new_bridge_token is filled into the script by
 * bridge_script and compared by read_bridge_message.
 */
#include "window/window_shell_protocol.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "pages/assets.h"
#include "pages/content_policy.h"

namespace kavo::window::webview {

// The injected script, embedded at build time from bridge.js.
extern const char kBridgeScriptSource[];

namespace {

// Only the first occurrence is replaced.
constexpr std::string_view kTokenPlaceholder = "@KAVO_BRIDGE_TOKEN@";

// Indent -1 gives compact text; the replace handler substitutes invalid UTF-8 bytes instead of
// throwing.
std::string dump(const Json& value) {
  // ASCII only: U+2028 and U+2029 are line ends in older script engines, and the event script
  // puts these texts into source code.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

PageResponse not_found() {
  PageResponse response;
  response.status = 404;
  response.reason = "Not Found";
  response.mime = "text/plain";
  return response;
}

// The length check comes first because CRYPTO_memcmp compares equal-length buffers, in time
// independent of the contents; an empty expected token matches nothing.
bool same_token(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

std::string page_uri(std::string_view content) {
  std::string uri(kOrigin);
  if (!content.starts_with('/')) uri += '/';
  uri += content;
  return uri;
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

PageResponse page_response(std::string_view uri) {
  if (!is_app_uri(uri)) return not_found();
  // The path keeps its leading slash, e.g. "/index.html".
  std::optional<pages::Asset> asset = pages::find_asset(uri.substr(kOrigin.size()));
  if (!asset) return not_found();

  PageResponse response;
  response.reason = "OK";
  response.mime = std::string(asset->mime);
  if (asset->mime == "text/html") {
    // A new nonce for every load: a nonce that an injected text could learn once must not
    // admit its script on the next load.
    std::string nonce = pages::new_nonce();
    response.body = pages::apply_nonce(asset->body, nonce);
    response.headers.emplace_back("Content-Security-Policy", pages::content_security_policy(nonce));
    response.headers.emplace_back("Cache-Control", "no-store");
  } else {
    response.body = std::move(asset->body);
  }
  return response;
}

std::string new_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  // An empty token on failure; same_token then refuses every message.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string token;
  for (unsigned char byte : bytes) {
    std::array<char, 3> hex{};
    // Two hex digits per byte plus the terminating NUL fill the three chars; 16 bytes give 32
    // characters.
    std::snprintf(hex.data(), hex.size(), "%02x", byte);
    token += hex.data();
  }
  return token;
}

std::string bridge_script(std::string_view token) {
  std::string script = kBridgeScriptSource;
  if (auto at = script.find(kTokenPlaceholder); at != std::string::npos)
    script.replace(at, kTokenPlaceholder.size(), token);
  return script;
}

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view view_uri,
                                          std::string_view token) {
  // The origin is checked before parsing, and a wrong token gets the same text as a wrong origin.
  if (!is_app_uri(view_uri))
    return fail("Refused: the call does not come from the launcher's page");
  Result<Json> parsed = parse_json(text);
  if (!parsed) return fail("Refused: the bridge message is not JSON: " + parsed.error());
  Json& message = *parsed;
  if (!message.is_object()) return fail("Refused: the bridge message is not a JSON object");
  auto given = message.find("token");
  if (given == message.end() || !given->is_string() ||
      !same_token(given->get_ref<const std::string&>(), token))
    return fail("Refused: the call does not come from the launcher's page");
  auto name = message.find("name");
  if (name == message.end() || !name->is_string())
    return fail("Refused: the bridge message names no command");
  BridgeMessage result;
  result.name = name->get<std::string>();
  auto args = message.find("args");
  // Missing args become an empty object; present args of any JSON type pass through unchanged.
  result.args = args == message.end() ? Json::object() : std::move(*args);
  return result;
}

std::string answer_text(const bridge::Answer& answer) {
  Json reply = Json::object();
  if (answer)
    reply["ok"] = *answer;
  else
    reply["err"] = answer.error();
  return dump(reply);
}

std::string event_script(std::string_view event, const Json& payload) {
  std::string name = dump(Json(std::string(event)));
  // Dumped twice: payload {"a":1} first becomes the text {"a":1}, then the string literal
  // "{\"a\":1}", which the page parses back.
  std::string text = dump(Json(dump(payload)));
  // The guard makes an event that arrives before the bridge script has run do nothing instead of
  // throwing.
  return "window.__KAVO__ && window.__KAVO__._emit(" + name + "," + text + ");";
}

}  // namespace kavo::window::webview
