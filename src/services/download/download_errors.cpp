/*
 * Gives a failure status its retry class and writes the text for an unreachable server.
 */
#include "services/download/download_errors.h"

#include <fmt/format.h>

namespace kavo::services {

ErrorClass classify_status(uint16_t status) {
  switch (status) {
    case 401:  // Unauthorized
    case 403:  // Forbidden
    case 404:  // Not Found
      return ErrorClass::Fatal;
    default:
      return ErrorClass::Retryable;
  }
}

std::string format_download_error(const ServerUnreachable& error) {
  // With attempts 3 and text "timeout": "Server unreachable after 3 attempts: timeout".
  return fmt::format("Server unreachable after {} attempts: {}", error.attempts, error.text);
}

}  // namespace kavo::services
