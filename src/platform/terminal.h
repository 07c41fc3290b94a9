#pragma once

// What the launcher's console output goes to.

namespace kavo::platform {

// True when standard error is a terminal (a progress bar would only litter a log file).
bool stderr_is_terminal();

}  // namespace kavo::platform
