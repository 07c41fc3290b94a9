#pragma once

// The client bridge: the hidden launcher window that running game clients find and ask, over
// copy-data messages, for their account name, their session ticket and the server list. It
// answers each client from the credentials of the process that owns the asking window.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/window_messages.h"

namespace kavolib::game {

inline constexpr std::string_view kLauncherClass = "LAUNCHER_CLASS";
inline constexpr std::string_view kLauncherTitle = "LAUNCHER_WINDOW";

// The message ids of the copy-data protocol (dwData).
enum class LauncherMessageId : std::uint64_t {
  AccountNameRequest = 1,
  AccountNameResponse = 2,
  SessionTicketRequest = 3,
  SessionTicketResponse = 4,
  ServerListRequest = 5,
  ServerListResponse = 6,
  EnterLobbyOrWorld = 7,
  EnterLobbyOrWorldResponse = 8,
  GameStarted = 1000,
  EnteredLobby = 1004,
  GameExit = 1020,
  GameCrash = 1021,
};

// `text` as UTF-16LE bytes: surrogate pairs above U+FFFF, low byte first, no byte-order mark,
// no terminator. Invalid UTF-8 is encoded as U+FFFD.
std::string to_utf16le_bytes(std::string_view text);

// "0A FF 00": each byte as two upper-case hex digits, blank-separated.
std::string hex_bytes(std::string_view bytes);

// The most of a payload its log line shows.
inline constexpr std::size_t kLoggedPayloadBytes = 256;

// The payload's log line: its bytes as hex_bytes shows them; past kLoggedPayloadBytes only the
// first ones, then " ... ({length} bytes)", so a peer's flood cannot flood the log.
std::string payload_log_text(std::string_view payload);

// A world name's log text: the payload read as UTF-8 (invalid sequences replaced by U+FFFD);
// past kLoggedPayloadBytes only its first bytes, never cutting a character in two, then
// " ... ({length} bytes)", as payload_log_text does.
std::string world_name_log_text(std::string_view payload);

// The window thread's one notification to the launch that started it: true once the window
// exists and its handle is stored, false when its set-up failed. Given exactly once.
class WindowReady {
 public:
  WindowReady() : future_(promise_.get_future().share()) {}
  void signal(bool ready) {
    if (!given_.exchange(true)) promise_.set_value(ready);
  }
  bool pending() const {
    return future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  std::shared_future<bool> future() const { return future_; }

 private:
  std::promise<bool> promise_;
  std::shared_future<bool> future_;
  std::atomic<bool> given_{false};
};

// The body of the window thread (run on the blocking pool): registers the class once per
// process, creates the window, stores its handle in WINDOW_HANDLE, signals `ready`, and runs
// the message loop until WM_GAME_EXITED arrives.
void run_launcher_window(const std::shared_ptr<WindowReady>& ready);

// The window procedure of LAUNCHER_CLASS. Answers every copy-data message with 1.
std::int64_t wnd_proc(kavo::platform::WindowHandle window, std::uint32_t message,
                      std::uint64_t wparam, const kavo::platform::CopyData* copy_data);

// Sends one copy-data message to a game client's window and waits (at most the send timeout)
// until the client has handled it; answers the client's result (0 for none).
std::int64_t send_response(kavo::platform::WindowHandle target, kavo::platform::WindowHandle own,
                           std::uint64_t id, std::string_view payload);

}  // namespace kavolib::game
