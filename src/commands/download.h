#pragma once

// The download run, and the commands on the shared download state (answered at once on the
// calling thread).

#include "commands/context.h"
#include "runtime/runtime.h"

namespace kavo::commands {

// Fetches `filesToUpdate` (FileInfo records) into the game folder and verifies them; answers
// the byte counts of the files that arrived. `resumeDownloaded`: the count the page shows from
// an earlier, paused run (absent or null: none).
runtime::Task<Answer> download_all_files(Json args, CommandContext& context);

// Asks a running download to stop; null.
Answer cancel_downloads(const Json& args, CommandContext& context);
// The bytes counted so far (the last run's final count after it ended).
Answer get_downloaded_bytes(const Json& args, CommandContext& context);
// Clears the flags and counters so a fresh download can start; null.
Answer reset_download_state(const Json& args, CommandContext& context);

}  // namespace kavo::commands
