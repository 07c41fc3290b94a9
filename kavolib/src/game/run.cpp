#include "kavolib/game/run.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.h"
#include "kavolib/game/server_list.h"
#include "kavolib/game/state.h"
#include "kavolib/game/window.h"
#include "platform/process.h"
#include "state/game_state.h"

namespace kavolib::game {
namespace {

namespace log = kavo::log;
namespace platform = kavo::platform;
using kavo::Result;
using kavo::Status;

// Who relies on the launcher window. A launch counts from its start until its game has ended
// (or failed to start), so the end of the last game and a launch that reuses the window are
// decided under one lock: the window is closed only when nobody, not even a launch that is
// still starting its game, relies on it.
struct Bridge {
  std::mutex lock;
  std::size_t users = 0;
  std::shared_ptr<WindowReady> ready;  // the notification of the current window's thread
};

Bridge& BRIDGE() {
  static Bridge& bridge = *new Bridge;
  return bridge;
}

// Starts a new window thread and a new server-list service; the previous sender is dropped,
// which lets the previous service end once its queue is empty. Under the bridge lock.
std::shared_ptr<WindowReady> start_window() {
  auto [sender, receiver] = ServerListQueue::make();
  {
    std::lock_guard guard(SERVER_LIST_SENDER().lock);
    SERVER_LIST_SENDER().value = std::move(sender);
  }
  auto ready = std::make_shared<WindowReady>();
  BRIDGE().ready = ready;
  kavo::runtime::blocking_pool().post([ready] { run_launcher_window(ready); });
  kavo::runtime::blocking_pool().post(
      [queue = std::make_shared<ServerListQueue::Receiver>(std::move(receiver))] {
        try {
          serve_server_list(std::move(*queue));
        } catch (const std::exception& e) {
          log::error(kLogTarget, "Failed to get server list: {}", e.what());
        }
      });
  return ready;
}

// The end of a window after the last game: told to close, forgotten as created, and its
// server-list service let go. Under the bridge lock.
void close_window() {
  kavo::state::game_status_channel().send(false);
  log::info(kLogTarget, "All game instances exited, status set to not running");
  {
    std::lock_guard guard(WINDOW_HANDLE().lock);
    if (WINDOW_HANDLE().value)
      platform::post_message(*WINDOW_HANDLE().value, WM_GAME_EXITED, 0);
    else
      log::error(kLogTarget, "Window handle not found when trying to post WM_GAME_EXITED message");
  }
  IPC_WINDOW_CREATED().store(false);
  BRIDGE().ready.reset();
  std::lock_guard guard(SERVER_LIST_SENDER().lock);
  SERVER_LIST_SENDER().value.reset();
}

// One game (or a launch whose game did not start) no longer relies on the window.
void release_window(bool game_ran) {
  std::lock_guard guard(BRIDGE().lock);
  std::size_t left = --BRIDGE().users;
  if (left > 0) {
    if (game_ran) {
      log::info(kLogTarget, "Game instance exited, {} still running", left);
      log::info(kLogTarget, "Skipping WM_GAME_EXITED - {} other game(s) still using IPC window",
                left);
    }
    return;
  }
  close_window();
}

// Undoes a window whose set-up failed, so that the next launch starts a new one and no stale
// handle is left behind.
void abandon_window(const std::shared_ptr<WindowReady>& ready) {
  std::lock_guard guard(BRIDGE().lock);
  std::size_t left = --BRIDGE().users;
  if (BRIDGE().ready == ready) {
    IPC_WINDOW_CREATED().store(false);
    BRIDGE().ready.reset();
    {
      std::lock_guard handle(WINDOW_HANDLE().lock);
      WINDOW_HANDLE().value.reset();
    }
    std::lock_guard sender(SERVER_LIST_SENDER().lock);
    SERVER_LIST_SENDER().value.reset();
  }
  if (left == 0) kavo::state::game_status_channel().send(false);
}

void hold_window() {
  std::lock_guard guard(BRIDGE().lock);
  ++BRIDGE().users;
}

// Makes sure a launcher window serves this launch's game (which holds it already).
kavo::runtime::Task<Status> ensure_launcher_window() {
  std::shared_ptr<WindowReady> ready;
  bool joined = false;
  {
    std::lock_guard guard(BRIDGE().lock);
    if (!IPC_WINDOW_CREATED().exchange(true)) {
      ready = start_window();
    } else if (BRIDGE().ready && BRIDGE().ready->pending()) {
      // Another launch is setting the window up right now: wait for the same one.
      ready = BRIDGE().ready;
      joined = true;
    } else {
      std::optional<platform::WindowHandle> handle;
      {
        std::lock_guard handle_guard(WINDOW_HANDLE().lock);
        handle = WINDOW_HANDLE().value;
      }
      if (handle && platform::is_window(*handle)) {
        log::info(kLogTarget, "Reusing existing IPC window (multi-client launch)");
        co_return Status{};
      }
      log::info(kLogTarget,
                "IPC window flag was set but no valid handle found - recreating window");
      ready = start_window();
    }
  }
  auto wait = [future = ready->future()] { return future.get(); };
  bool up = co_await kavo::runtime::on_blocking_pool(wait);
  if (!up) {
    abandon_window(ready);
    co_return kavo::fail(std::string(kFailedWindowText));
  }
  if (joined)
    log::info(kLogTarget, "Reusing existing IPC window (multi-client launch)");
  else
    log::info(kLogTarget, "IPC window created (first game launch)");
  co_return Status{};
}

#ifdef KAVO_TESTING
std::function<void(std::uint32_t)>& after_spawn_hook() {
  static std::function<void(std::uint32_t)> hook;
  return hook;
}
#endif

}  // namespace

#ifdef KAVO_TESTING
void set_after_spawn_hook(std::function<void(std::uint32_t pid)> hook) {
  after_spawn_hook() = std::move(hook);
}
#endif

std::string exit_status_text(std::uint32_t code) {
  return fmt::format("ExitStatus(ExitStatus({}))", code);
}

bool games_hold_window() {
  std::lock_guard guard(BRIDGE().lock);
  return BRIDGE().users > 0;
}

bool forget_window_if_unused() {
  std::lock_guard guard(BRIDGE().lock);
  if (BRIDGE().users > 0) return true;
  std::lock_guard handle(WINDOW_HANDLE().lock);
  WINDOW_HANDLE().value.reset();
  return false;
}

kavo::runtime::Task<Result<std::uint32_t>> run_game(Credentials launch) {
  hold_window();
  log::info(kLogTarget, "Starting run_game function");
  if (std::size_t running = credentials_count(); running > 0)
    log::info(kLogTarget, "Multi-client: {} game(s) already running, launching another", running);
  write_account_slots(launch);
  log::info(kLogTarget, "User Info - Characters_count: {}, Lang: {}, Game Path: {}",
            slot_characters_count(), slot_game_language(), slot_executable_path());
  // This launch's own record: the slots may already hold the next launch's values.
  const Credentials record = std::move(launch);
  kavo::state::game_status_channel().send(true);
  log::info(kLogTarget, "Game instance starting (currently {} running)", credentials_count());
  GAME_ENDED_FLAG().store(false);
  log::info(kLogTarget, "Launching game for account: {}", record.account_name);

  if (Status window = co_await ensure_launcher_window(); !window)
    co_return kavo::fail(window.error());

  // The only argument is the language; the session ticket reaches the game through the
  // bridge alone, never through its command line or environment. The records stay locked from
  // before the start until this game's record is in, so a client that asks at once waits for
  // it rather than finding nothing.
  std::optional<platform::ChildProcess> child;
  std::string failure;
  {
    CredentialsWriter records;
    Result<platform::ChildProcess> started =
        platform::spawn_process(record.executable_path, {"-LANGUAGEEXT=" + record.game_language});
    if (started) {
      child.emplace(std::move(*started));
      log::info(kLogTarget, "Game process spawned with PID: {}", child->pid());
#ifdef KAVO_TESTING
      if (after_spawn_hook()) after_spawn_hook()(child->pid());
#endif
      records.store(child->pid(), child->start_time(), record);
    } else {
      failure = started.error();
    }
  }
  if (!child) {
    release_window(/*game_ran=*/false);
    co_return kavo::fail(failure);
  }
  const std::uint32_t pid = child->pid();

  Result<std::uint32_t> code = co_await child->wait_for_exit();
  if (!code) {
    // A game that still runs keeps its record and its window; one that has ended is cleaned
    // up and released as after a normal end.
    if (!platform::child_has_ended(pid)) co_return kavo::fail(code.error());
    remove_credentials(pid);
    child->reap();
    release_window(/*game_ran=*/true);
    co_return kavo::fail(code.error());
  }
  log::info(kLogTarget, "Game process exited with status: {}", exit_status_text(*code));
  remove_credentials(pid);
  // Only now may the pid go back to the system: its record is gone.
  child->reap();
  if (!GAME_ENDED_FLAG().load()) {
    if (*code != 0)
      log::error(kLogTarget, "Synthesized GameCrash (1021) event after abnormal process exit");
    else
      log::info(kLogTarget, "Synthesized GameExit (1020) event after process exit");
    GAME_ENDED_FLAG().store(true);
  }
  release_window(/*game_ran=*/true);
  co_return *code;
}

}  // namespace kavolib::game
