#pragma once

// The launch command and the game status commands (all task commands).

#include "commands/context.h"
#include "runtime/runtime.h"

namespace kavo::commands {

// Checks the signed-in account and the game executable, starts the game's task without
// waiting for it and answers "Game launch initiated".
runtime::Task<Answer> handle_launch_game(Json args, CommandContext& context);
// Whether any game process is on record.
runtime::Task<Answer> get_game_status(Json args, CommandContext& context);
// How many game processes are on record.
runtime::Task<Answer> get_running_game_count(Json args, CommandContext& context);
// Forgets the records of games that have ended and, when no game runs, the stale window
// handle; null.
runtime::Task<Answer> reset_launch_state(Json args, CommandContext& context);

}  // namespace kavo::commands
