#pragma once

// What crosses between the web view and the native side, as plain data: the page responses of
// the app's own URI scheme, the bridge messages and their answers, and the event script. No
// toolkit types here, so all of it is testable without a display.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/event_sink.h"
#include "core/json.h"
#include "core/result.h"

namespace kavo::window::webview {

// The pages' origin. It must never change: local storage (accounts, first-launch mark) lives
// per origin.
inline constexpr std::string_view kScheme = "kavo";
inline constexpr std::string_view kOrigin = "kavo://localhost";

// Script message handlers: the commands, and the shell's own functions (window, dialogs, links,
// updater), kept apart so the command table holds only the launcher's commands.
inline constexpr std::string_view kCommandChannel = "kavo";
inline constexpr std::string_view kShellChannel = "kavoShell";

// The address of a page of the asset table ("index.html" → "kavo://localhost/index.html").
std::string page_uri(std::string_view content);

// True for an address of the app's own origin.
bool is_app_uri(std::string_view uri);

struct PageResponse {
  int status = 200;
  std::string reason;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer to a request of the web view for `uri`: the asset with its MIME type; an HTML page
// with a fresh nonce filled in and the content-security policy for that nonce as a header; a
// 404 for anything that is not in the table or not of the app's origin.
PageResponse page_response(std::string_view uri);

// A random token (128 bits, hex) that only the injected bridge script knows.
std::string new_bridge_token();

// The bridge script with its token filled in.
std::string bridge_script(std::string_view token);

struct BridgeMessage {
  std::string name;
  Json args;
};

// Reads one message of the page: JSON text {"token", "name", "args"}. Refused unless the view
// shows a page of the app's origin and the token is the one injected into the top frame (a
// frame or a page of another origin cannot know it).
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view view_uri,
                                          std::string_view token);

// The answer as JSON text: {"ok": value} or {"err": "text"}. Bytes that are not UTF-8 (server
// texts) are replaced rather than lost with the whole answer.
std::string answer_text(const bridge::Answer& answer);

// The script that hands one event to the page. The name and the payload travel as JSON string
// literals and the payload is parsed by the page, so no payload can become code.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace kavo::window::webview
