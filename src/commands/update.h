#pragma once

// The launcher's self-update command.

#include "commands/context.h"
#include "runtime/runtime.h"

namespace kavo::commands {

// update_launcher {downloadUrl}: downloads a signed launcher build from a trusted address and
// restarts as it. Success never answers (the process becomes the new build); every failure
// answers its text.
runtime::Task<Answer> update_launcher(Json args, CommandContext& context);

}  // namespace kavo::commands
