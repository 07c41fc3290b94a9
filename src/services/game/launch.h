#pragma once

// The launch of a game for the signed-in account: the checks the launch command makes before
// anything starts, and the game's task, which reports its run to the page through events.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/event_sink.h"
#include "core/log_targets.h"
#include "core/result.h"
#include "kavolib/global_credentials.h"
#include "runtime/runtime.h"

namespace kavo::services::game {

// The launch command's own lines; the process logger never writes them.
inline constexpr std::string_view kCommandsLogTarget = log::targets::kGame;

struct LaunchRequest {
  std::int32_t user_no = 0;
  kavolib::Credentials values;  // the five launch values
};

// The checks of handle_launch_game, in order: a signed-in account, the settings file, the game
// executable in the game folder. Fails with the first failed check's text; changes nothing.
Result<LaunchRequest> prepare_launch();

// game_launch_task: emits game_status_changed (true), runs the game, then emits game_status,
// game_ended and, when no game is left, game_status_changed (false). Nobody waits for it; it
// lives until its game has ended.
runtime::Task<void> game_launch_task(bridge::EventSink& events, LaunchRequest launch);

// Starts game_launch_task on the worker pool without waiting for it. `events` must outlive it.
void start_game_launch_task(bridge::EventSink& events, LaunchRequest launch);
// How many started game tasks have not finished yet: whoever owns `events` may let go of it
// once this is 0 (the launcher's window lives as long as the process; a test's stand-in waits).
std::size_t game_tasks_running();

}  // namespace kavo::services::game
