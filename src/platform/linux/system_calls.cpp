/*
 * Turns errno values into the system's message text and writes whole buffers, retrying short or
 * interrupted writes.
 */
#include "platform/linux/system_calls.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavo::platform::linux_calls {

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    // A short write keeps the rest: 4 of 10 bytes written leaves 6 for the next call.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kavo::platform::linux_calls
