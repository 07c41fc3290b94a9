#include "kavolib/game/window.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "kavolib/game/state.h"

namespace kavolib::game {
namespace {

namespace platform = kavo::platform;
namespace log = kavo::log;
using platform::WindowHandle;

// Answers a request for one field of the asking process's credentials.
void answer_from_credentials(WindowHandle own, WindowHandle asking, std::string_view request,
                             LauncherMessageId answer, std::string (*field)(const Credentials&)) {
  // The record must be the asking process's own, not one of a later process that was handed
  // its pid: the start time at connect must be the one filed at the game's start, and the
  // process must still run after the lookup (then it held its pid all along). A connection whose
  // process could not be told apart from a later holder of its pid (start time 0) has none.
  platform::WindowProcess owner = platform::window_process(asking);
  const std::uint32_t pid = owner.pid;
  std::optional<Credentials> found;
  if (owner.start_time != 0) found = lookup_credentials(pid, owner.start_time);
  if (found && !platform::window_process_alive(asking)) found.reset();
  if (found) {
    log::info(kLogTarget, "{} Request from PID {} - found per-PID credentials", request, pid);
    send_response(asking, own, static_cast<std::uint64_t>(answer), field(*found));
  } else {
    log::error(kLogTarget, "{} Request from PID {} - NO credentials found! This is a bug.", request,
               pid);
    send_response(asking, own, static_cast<std::uint64_t>(answer), {});
  }
}

void queue_server_list_job(WindowHandle own, WindowHandle asking) {
  Guarded<std::optional<ServerListQueue::Sender>>& sender = SERVER_LIST_SENDER();
  std::lock_guard guard(sender.lock);
  // No sender, or a service that has ended: the request is dropped without a word. A peer
  // whose earlier request still waits has it answered by the same fetch.
  if (sender.value) sender.value->send_unique(ServerListJob{asking, own});
}

void handle_copy_data(WindowHandle own, WindowHandle asking, const platform::CopyData& data) {
  log::info(kLogTarget, "Received WM_COPYDATA message");
  log::info(kLogTarget, "Event ID: {}", data.id);
  log::info(kLogTarget, "Payload (hex): {}", payload_log_text(data.payload));
  switch (data.id) {
    case static_cast<std::uint64_t>(LauncherMessageId::AccountNameRequest):
      answer_from_credentials(
          own, asking, "Account Name", LauncherMessageId::AccountNameResponse,
          [](const Credentials& c) { return to_utf16le_bytes(c.account_name); });
      return;
    case static_cast<std::uint64_t>(LauncherMessageId::SessionTicketRequest):
      // The ticket goes out as its bytes, the only text the client gets in UTF-8.
      answer_from_credentials(own, asking, "Session Ticket",
                              LauncherMessageId::SessionTicketResponse,
                              [](const Credentials& c) { return c.session_ticket; });
      return;
    case static_cast<std::uint64_t>(LauncherMessageId::ServerListRequest):
      queue_server_list_job(own, asking);
      return;
    case static_cast<std::uint64_t>(LauncherMessageId::EnterLobbyOrWorld): {
      constexpr auto kAnswer =
          static_cast<std::uint64_t>(LauncherMessageId::EnterLobbyOrWorldResponse);
      if (data.payload.empty()) {
        log::info(kLogTarget, "Entered the lobby");
        send_response(asking, own, kAnswer, {});
        log::info(kLogTarget, "EnteredLobby (1004)");
      } else {
        log::info(kLogTarget, "Entered the world: {}", world_name_log_text(data.payload));
        send_response(asking, own, kAnswer, data.payload);
      }
      return;
    }
    case static_cast<std::uint64_t>(LauncherMessageId::GameStarted):
      log::info(kLogTarget, "Game started");
      return;
    case static_cast<std::uint64_t>(LauncherMessageId::GameExit):
      log::info(kLogTarget, "Game ended");
      GAME_ENDED_FLAG().store(true);
      return;
    case static_cast<std::uint64_t>(LauncherMessageId::GameCrash):
      log::error(kLogTarget, "Game crash detected");
      GAME_ENDED_FLAG().store(true);
      return;
    default:
      if (data.id >= 1001 && data.id <= 1016)
        log::info(kLogTarget, "Game event {} received", data.id);
      else
        log::info(kLogTarget, "Unhandled event ID: {}", data.id);
  }
}

void run_message_loop() {
  log::info(kLogTarget, "Entering message loop");
  platform::Message message;
  for (;;) {
    int got = platform::get_message(message);
    if (got == 0 || got == -1) break;
    if (message.message == WM_GAME_EXITED) {
      log::info(kLogTarget, "Received WM_GAME_EXITED message");
      break;
    }
    platform::dispatch_message(message);
  }
  log::info(kLogTarget, "Exiting message loop");
}

void run_window(WindowReady& ready) {
  std::size_t instance = WINDOW_INSTANCE_COUNTER().fetch_add(1);
  if (platform::class_exists(kLauncherClass)) {
    log::info(kLogTarget, "Window class LAUNCHER_CLASS already registered, reusing (instance {})",
              instance);
  } else if (!platform::register_class(kLauncherClass, wnd_proc)) {
    log::error(kLogTarget, "Failed to register window class");
    ready.signal(false);
    return;
  } else {
    log::info(kLogTarget, "Registered window class LAUNCHER_CLASS");
  }

  kavo::Result<WindowHandle> window = platform::create_window(kLauncherClass, kLauncherTitle);
  if (!window) {
    log::error(kLogTarget, "Failed to create window");
    log::debug(kLogTarget, "The launcher window's socket: {}", window.error());
    platform::unregister_class(kLauncherClass);
    ready.signal(false);
    return;
  }
  log::info(kLogTarget, "Window created with HWND: {:#x}", *window);
  {
    std::lock_guard guard(WINDOW_HANDLE().lock);
    WINDOW_HANDLE().value = *window;
  }
  ready.signal(true);

  run_message_loop();
  platform::destroy_window(*window);
  log::info(kLogTarget, "Window cleanup complete for this instance");
}

}  // namespace

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string payload_log_text(std::string_view payload) {
  if (payload.size() <= kLoggedPayloadBytes) return hex_bytes(payload);
  return fmt::format("{} ... ({} bytes)", hex_bytes(payload.substr(0, kLoggedPayloadBytes)),
                     payload.size());
}

std::string world_name_log_text(std::string_view payload) {
  if (payload.size() <= kLoggedPayloadBytes) return kavo::text::utf8_lossy(payload);
  // Back to the start of the character the cut would split (a UTF-8 character is at most four
  // bytes, so at most three continuation bytes).
  std::size_t cut = kLoggedPayloadBytes;
  for (int back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(payload[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  return fmt::format("{} ... ({} bytes)", kavo::text::utf8_lossy(payload.substr(0, cut)),
                     payload.size());
}

std::string to_utf16le_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (char32_t cp : kavo::text::decode_utf8(kavo::text::utf8_lossy(text))) {
    if (cp < 0x10000) {
      unit(cp);
    } else {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

void run_launcher_window(const std::shared_ptr<WindowReady>& ready) {
  // Nothing may escape a pool thread, and the launch that waits must hear of any failure.
  try {
    run_window(*ready);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Launcher window failed: {}", e.what());
  }
  ready->signal(false);  // no-op once the window was signalled ready
}

std::int64_t wnd_proc(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                      const platform::CopyData* copy_data) {
  if (message == WM_GAME_EXITED) {
    log::info(kLogTarget, "Received WM_GAME_EXITED in wnd_proc");
    platform::post_quit_message(0);
    return 0;
  }
  if (message != platform::WM_COPYDATA || copy_data == nullptr)
    return platform::default_window_proc(window, message, wparam, copy_data);
  handle_copy_data(window, wparam, *copy_data);
  return 1;
}

std::int64_t send_response(WindowHandle target, WindowHandle own, std::uint64_t id,
                           std::string_view payload) {
  log::info(kLogTarget, "Sending response message - Event: {}, Payload length: {}", id,
            payload.size());
  std::int64_t result = platform::send_copy_data(target, own, platform::CopyData{id, payload},
                                                 game_limits().send_timeout);
  log::info(kLogTarget, "SendMessageW result: {}", result);
  return result;
}

}  // namespace kavolib::game
