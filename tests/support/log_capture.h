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

}  // namespace kavo::testing
