#include "commands/game.h"

#include <utility>

#include "core/log.h"
#include "kavolib/game/run.h"
#include "kavolib/game/state.h"
#include "kavolib/global_credentials.h"
#include "platform/process.h"
#include "services/game/launch.h"
#include "state/game_state.h"

namespace kavo::commands {

using services::game::kCommandsLogTarget;

runtime::Task<Answer> handle_launch_game(Json, CommandContext& context) {
  log::info(kCommandsLogTarget, "Total time: {}", 3);
  if (context.game_state != nullptr) {
    // Taken and given back at once: a launch waits for whoever holds the shell's game state.
    state::GameState::Guard held = co_await context.game_state->lock();
  }
  Result<services::game::LaunchRequest> launch = services::game::prepare_launch();
  if (!launch) co_return fail(launch.error());
  // Not awaited: the command answers before the game exists; its events tell the rest.
  services::game::start_game_launch_task(context.events, std::move(*launch));
  co_return Json("Game launch initiated");
}

runtime::Task<Answer> get_game_status(Json, CommandContext&) {
  co_return Json(kavolib::credentials_count() > 0);
}

runtime::Task<Answer> get_running_game_count(Json, CommandContext&) {
  co_return Json(kavolib::credentials_count());
}

runtime::Task<Answer> reset_launch_state(Json, CommandContext&) {
  // Only records of games that have ended: a running game keeps its sign-in data and its
  // window (the page calls this after any failed launch, while other accounts may play).
  kavolib::remove_ended_credentials(platform::child_has_ended);
  state::game_status_channel().send(kavolib::game::games_hold_window());
  kavolib::game::forget_window_if_unused();
  log::info(kavolib::game::kLogTarget, "Global state reset completed");
  co_return Json(nullptr);
}

}  // namespace kavo::commands
