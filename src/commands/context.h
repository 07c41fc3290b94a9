#pragma once

// What a command body may reach besides its arguments: the caller's event sink and the shell's
// game state. The window shell and the headless runner each provide one.

#include "bridge/args.h"
#include "bridge/event_sink.h"
#include "bridge/reply.h"
#include "state/game_state.h"

namespace kavo::commands {

// The page-boundary types, by the names the command bodies use.
using bridge::Answer;
using bridge::Args;
using bridge::EventSink;
using bridge::Reply;

struct CommandContext {
  EventSink& events;
  state::GameState* game_state = nullptr;  // the launch command takes its lock
};

}  // namespace kavo::commands
