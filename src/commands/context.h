#pragma once

// What a command body may reach besides its arguments: the window that called (as a sink for
// events) and the shell's game state. The window shell and the headless runner each provide
// one.

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "state/game_state.h"

namespace kavo::commands {

// An answer to the page: one JSON value, or a plain English failure text.
using Answer = Result<Json>;

// Where events go. Emitting posts the event and returns at once; it never waits for the
// window's thread, so a task that holds a lock cannot deadlock against an inline command.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

struct CommandContext {
  EventSink& window;
  state::GameState* game_state = nullptr;  // the launch command takes its lock
};

}  // namespace kavo::commands
