#pragma once

// Helpers the Linux layer's files share around raw system calls.

#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::platform::linux_calls {

// The system's text for an errno value, without the number.
std::string system_text(int error);

// Writes all of `bytes` to `fd`, again after an interruption; the system's text on failure.
Status write_all(int fd, std::string_view bytes);

}  // namespace kavo::platform::linux_calls
