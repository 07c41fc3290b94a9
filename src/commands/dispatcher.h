#pragma once

#include <string_view>

#include "commands/context.h"

namespace kavo::commands {

// Finds the command by its exact name and runs it: an inline command on the calling thread
// (the window's thread) before this returns, a task command as a coroutine on the worker pool.
// `context` must outlive every task it starts. The reply settles exactly once.
void dispatch_command(std::string_view name, const Json& args, CommandContext& context,
                      Reply reply);

// True when `name` is one of the 30 commands or one of our own.
bool is_wired(std::string_view name);

}  // namespace kavo::commands
