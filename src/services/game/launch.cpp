/*
 * Checks and starts a game launch for the signed-in account. prepare_launch reads the account,
 * then the game settings, then looks for Binaries/KAVO.exe under the configured game folder, and
 * packs what it found into a LaunchRequest. start_game_launch_task runs game_launch_task on the
 * worker pool without waiting for it, and counts it in a shared atomic that game_tasks_running
 * reads. The task reports the run to the page through events: status changed to true, then
 * game_status, then game_ended, and finally status changed to false once no game is left.
 */
#include "services/game/launch.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "kavolib/game/run.h"
#include "services/accounts/auth_info.h"
#include "settings/game_config.h"

namespace kavo::services::game {
namespace {

namespace fs = std::filesystem;

// Existence only, as the game folder shows it: any kind of entry passes. An entry that cannot
// be examined (no permission on a folder on the way) counts as missing.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

void emit_status_changed(bridge::EventSink& events, bool running) {
  events.emit("game_status_changed", Json(running));
}

}  // namespace

Result<LaunchRequest> prepare_launch() {
  accounts::AuthInfo account = accounts::auth_info();
  if (account.auth_key.empty()) return fail("Not authenticated. Please log in first.");
  if (account.user_no == 0) return fail("User not authenticated (user_no is 0)");

  Result<settings::GameConfig> config = settings::load_game_config();
  if (!config) return fail(config.error());

  const fs::path folder = config->game_path;
  const fs::path executable = folder / "Binaries" / "KAVO.exe";
  // The folder is checked before its Binaries entry and the executable, and the checks stop at the
  // first that fails. Each of these failures gives the same message, naming the full executable
  // path.
  if (!entry_exists(folder) || !is_folder(folder) || !entry_exists(folder / "Binaries") ||
      !entry_exists(executable))
    return fail("Game executable not found at: " + executable.string());
  std::string path = executable.string();
  // A path whose text fails text::utf8_error is refused here, before it becomes the credentials'
  // executable_path.
  if (text::utf8_error(path)) return fail("Invalid path to game executable");

  // The account name is the user number in decimal (user_no 42 gives "42"). The account's
  // character count and auth key are moved out of the local copy.
  return LaunchRequest{
      .user_no = account.user_no,
      .values = kavolib::Credentials{.account_name = std::to_string(account.user_no),
                                     .characters_count = std::move(account.character_count),
                                     .session_ticket = std::move(account.auth_key),
                                     .game_language = config->lang,
                                     .executable_path = std::move(path)},
  };
}

runtime::Task<void> game_launch_task(bridge::EventSink& events, LaunchRequest launch) {
  emit_status_changed(events, true);
  log::info(kCommandsLogTarget, "run_game reached");
  // This starts as an empty failure. Both the await and the catch overwrite it before it is read.
  Result<std::uint32_t> ended = fail("");
  try {
    ended = co_await kavolib::game::run_game(std::move(launch.values));
  } catch (const std::exception& e) {
    // Nobody awaits this task: what escapes it would vanish without its events.
    ended = fail(e.what());
  }

  std::string status = ended ? "Game exited with status: " + kavolib::game::exit_status_text(*ended)
                             : "Error launching game: " + ended.error();
  events.emit("game_status", Json(status));
  if (ended)
    log::info(kCommandsLogTarget, "{}", status);
  else
    log::error(kCommandsLogTarget, "{}", status);

  log::info(kCommandsLogTarget, "Emitting game_ended event for user_no: {}", launch.user_no);
  // game_ended is emitted after every run, whether the run succeeded or failed.
  events.emit("game_ended", Json(launch.user_no));

  // A launch that has begun but not yet filed its game's credentials counts as running too.
  if (kavolib::credentials_count() == 0 && !kavolib::game::games_hold_window()) {
    emit_status_changed(events, false);
    log::info(kCommandsLogTarget, "All game instances finished");
  }
}

namespace {

std::atomic<std::size_t>& tasks_running() {
  // This is a function-local static, so one counter is created on first use and shared by every
  // caller.
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

void start_game_launch_task(bridge::EventSink& events, LaunchRequest launch) {
  // The count goes up before the task is spawned, so game_tasks_running cannot read 0 while a task
  // waits to start. The completion handler lowers it whatever the task's outcome.
  tasks_running().fetch_add(1);
  asio::co_spawn(runtime::workers(), game_launch_task(events, std::move(launch)),
                 [](const std::exception_ptr&) { tasks_running().fetch_sub(1); });
}

std::size_t game_tasks_running() {
  return tasks_running().load();
}

}  // namespace kavo::services::game
