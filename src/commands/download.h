#pragma once

// Commands on the shared download state, answered at once on the calling thread.

#include "commands/context.h"

namespace kavo::commands {

// Asks a running download to stop; null.
Answer cancel_downloads(const Json& args, CommandContext& context);
// The bytes counted so far (the last run's final count after it ended).
Answer get_downloaded_bytes(const Json& args, CommandContext& context);
// Clears the flags and counters so a fresh download can start; null.
Answer reset_download_state(const Json& args, CommandContext& context);

}  // namespace kavo::commands
