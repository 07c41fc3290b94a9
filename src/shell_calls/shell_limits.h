#pragma once

// Bounds of the shell's own interfaces to the page (HTTP requests and file access): a page that
// misbehaves gets refusals, never the launcher's memory or its blocking pool.

#include <chrono>
#include <cstddef>

namespace kavo::shell_calls {

struct ShellLimits {
  // Requests and file operations of the page at once; more are refused, not queued.
  size_t max_in_flight = 4;

  // HTTP: the whole request, and the connection alone.
  std::chrono::milliseconds http_total_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds http_connect_timeout = std::chrono::seconds(10);
  size_t max_request_body_bytes = 1024 * 1024;
  size_t max_request_headers = 32;
  size_t max_header_bytes = 8 * 1024;           // name and value of one request header
  size_t max_response_bytes = 2 * 1024 * 1024;  // the decoded body

  // Files: one read or write, and the path the page names.
  size_t max_file_bytes = 2 * 1024 * 1024;
  size_t max_path_bytes = 1024;
};

}  // namespace kavo::shell_calls
