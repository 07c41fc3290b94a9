#pragma once

// Starting programs and replacing the running one.

#include <filesystem>

#include "core/result.h"

namespace kavo::platform {

// Puts `new_build` (a verified file in the executable's own folder) in place of the running
// executable `exe` and starts it in this process, with no arguments:
//   1. the new file gets the permission bits of the executable (a download is not executable),
//      and is flushed to disk;
//   2. it is renamed over `exe` in one step (same folder, so the same file system);
//   3. the process image is replaced by the new build (execv), with an unblocked signal mask and
//      every descriptor but the standard three closed.
// Returns only on failure, with the system's text. A failure in step 1 or 2 leaves the running
// executable untouched; a failure of step 3 leaves the new build in place for the next start.
Status replace_executable_and_restart(const std::filesystem::path& new_build,
                                      const std::filesystem::path& exe);

// Ends the process at once with `code`, after flushing standard output and error: no static
// destructors run, so threads still inside a transfer cannot trip over torn-down globals.
[[noreturn]] void end_process_now(int code);

}  // namespace kavo::platform
