#pragma once

// How the game-file download sorts its failures: each failure carries its text, shown to the
// user as it is, and its class, decided where the failure arose (the status code, what failed
// in the transport, a refusal, a local file error). The words of the address or of the file's
// path never decide anything.

#include <cstdint>
#include <string>

namespace kavo::services {

enum class ErrorClass {
  Retryable,    // try again after a wait
  Fatal,        // no further attempt
  Unreachable,  // the server cannot be reached: no attempt once 2 retries were made
  Cancelled,    // the download was cancelled: no further attempt
};

struct DownloadFailure {
  std::string text;  // without the file's path in front
  ErrorClass kind = ErrorClass::Retryable;
};

// The class of a failure status (400-599): 401, 403 and 404 are final, every other status
// (408 and 416 among them, 5xx, 429) is worth another attempt.
ErrorClass classify_status(uint16_t status);

// "Server unreachable after {attempts} attempts: {text}".
struct ServerUnreachable {
  uint8_t attempts = 0;
  std::string text;
};
std::string format_download_error(const ServerUnreachable& error);

}  // namespace kavo::services
