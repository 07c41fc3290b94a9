#pragma once

// The progress bar that long file jobs (the file check, the file-list generation) draw on the
// standard error stream for someone watching a terminal:
//   [00:01:07] ########################################---------- 812/1000 msg
// It is drawn only when standard error is a terminal, and at most ten times a second, so the
// hashing threads that advance it never queue behind the console.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace kavo::services {

class ConsoleProgress {
 public:
  explicit ConsoleProgress(uint64_t length);

  // One step further; safe from any thread.
  void advance();
  // Draws the final state with `message` and ends the line.
  void finish(std::string_view message);

  uint64_t position() const { return position_.load(); }

 private:
  void draw(uint64_t position, std::string_view message);

  const uint64_t length_;
  const bool visible_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> position_{0};
  std::mutex draw_lock_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace kavo::services
