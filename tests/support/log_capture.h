#pragma once

// Registers the process logger of the launcher for a test process and keeps every line it
// passes ("LEVEL - message"), so tests can read what log.txt would hold.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::testing {

// Registers on first use (once per process), and forgets the lines kept so far: each test
// starts with none.
void capture_log();

std::vector<std::string> log_lines();
// True when a kept line contains `text` (now, or within `timeout`).
bool log_has(std::string_view text);
bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout);
// How many kept lines contain `text`.
std::size_t log_count(std::string_view text);
// The kept lines that contain any of `texts`, in order.
std::vector<std::string> log_lines_with(const std::vector<std::string>& texts);

// While it lives, the first thread to log a line containing `text` (once capture_log ran; any
// target, kept or not) waits inside the logger until release() or the hold's end: a test stops
// another thread at a known step and acts while it stands there. One hold at a time.
class LogLineHold {
 public:
  explicit LogLineHold(std::string text);
  ~LogLineHold();
  LogLineHold(const LogLineHold&) = delete;
  LogLineHold& operator=(const LogLineHold&) = delete;

  // True once a thread stands at the line (now, or within `timeout`).
  bool wait_until_held(std::chrono::milliseconds timeout);
  void release();
};

}  // namespace kavo::testing
