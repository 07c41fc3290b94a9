#pragma once

// The steps launcher_main takes before it builds the window, in this order:
//
//   auto link = startup::take_deep_link_arguments(argc, argv);  // 0. first thing, see below
//   startup::load_env_file();                         // 1. before any thread exists
//   if (!kavolib::register_logger()) -> end with "Failed to set logger"   // 2.
//   auto game_state = startup::create_game_state();   // 3. managed state for the shell
//   startup::register_url_scheme();                   // 4. never stops start-up
//   startup::keep_deep_link(link);                    // 5.
//
// launcher_main takes the link itself, before anything else; prepare_launcher runs steps 1 to
// 5. The auto-update switch is read later, by the start-up update task, through
// auto_update_switch_on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/log_targets.h"
#include "core/result.h"
#include "startup/env_file.h"
#include "state/game_state.h"

namespace kavo::startup {

// Log target of start-up's lines: the application's own, so the process logger never writes
// them anywhere.
inline constexpr std::string_view kLogTarget = log::targets::kLauncher;

inline constexpr std::string_view kAutoUpdateVariable = "KAVO_QMO_LAUNCHER_AUTO_UPDATE";

// The switch's rule for one value: on only for exactly "1", "yes", "YES", "true" or "TRUE";
// anything else, and no value, is off.
bool auto_update_value_on(std::optional<std::string_view> value);

// KAVO_QMO_LAUNCHER_AUTO_UPDATE as the process has it now.
bool auto_update_switch_on();

// GameState wrapping a new receiver of GAME_STATUS_CHANNEL (created on first use).
std::shared_ptr<state::GameState> create_game_state();

// Registers the URL scheme for the running executable (or `exe`, for tests) and logs the
// outcome: the failure line at Error, or "Registered kavoquellmoor:// protocol handler" at Info.
// Failures never stop start-up.
void register_url_scheme();
void register_url_scheme(const Result<std::filesystem::path>& exe);

// Answers a copy of the deep link the launcher keeps: the first argument after the program path
// that begins with "kavoquellmoor://" and is UTF-8. Every argument that begins with the scheme
// (in any letter case, UTF-8 or not, kept or not) is then overwritten in place past its first
// 16 bytes: the command line stays readable by every local user (/proc/<pid>/cmdline, ps) for
// the life of the process, and a link may carry a sign-in token. Call it first, before
// start-up does anything that takes time.
std::optional<std::string> take_deep_link_arguments(int argc, char* const* argv);

// Keeps `link` as the pending deep link and logs that one came (never the link itself).
void keep_deep_link(std::optional<std::string> link);

// Steps 1 to 5 above, with the link taken in step 0. Fails with "Failed to set logger" when a
// logger is registered already; the caller ends the process with that message.
Result<std::shared_ptr<state::GameState>> prepare_launcher(std::optional<std::string> deep_link);

}  // namespace kavo::startup
