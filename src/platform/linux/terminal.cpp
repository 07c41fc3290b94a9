/*
 * Reports whether standard error is attached to a terminal, using isatty.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace kavo::platform {

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace kavo::platform
