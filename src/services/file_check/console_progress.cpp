/*
 * Draws a one-line progress bar on standard error, showing elapsed time, a 40-cell bar and a
 * count. advance counts a step from any thread and redraws at most every 100 ms; a thread that
 * finds another one drawing skips its draw. finish always draws the final state with a message and
 * ends the line. When standard error is not a terminal, steps are still counted but nothing is
 * drawn.
 */
#include "services/file_check/console_progress.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/terminal.h"

namespace kavo::services {
namespace {

constexpr int kBarCells = 40;
constexpr auto kRedrawGap = std::chrono::milliseconds(100);
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";

// A zero length counts as complete. For example, 812 of 1000 gives 8.12 × 40 = 32.48, which
// truncates to 32 cells.
int done_cells(uint64_t position, uint64_t length) {
  if (length == 0) return kBarCells;
  if (position >= length) return kBarCells;
  return static_cast<int>(static_cast<double>(position) / static_cast<double>(length) * kBarCells);
}

std::string elapsed_text(std::chrono::seconds elapsed) {
  auto secs = elapsed.count();
  // For example, 4027 seconds prints as 01:07:07.
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

// Done cells '#', the cell in progress '#', the rest '-'.
std::string bar_cells(uint64_t position, uint64_t length) {
  int done = done_cells(position, length);
  // The cell in progress also gets a '#' unless the bar is full, so 32 done cells give 33 '#' and
  // 7 '-'.
  int current = done < kBarCells ? 1 : 0;
  std::string filled(static_cast<size_t>(done + current), '#');
  std::string rest(static_cast<size_t>(kBarCells - done - current), '-');
  return fmt::format("{}{}{}{}{}{}", kCyan, filled, kReset, kBlue, rest, kReset);
}

}  // namespace

ConsoleProgress::ConsoleProgress(uint64_t length)
    : length_(length),
      visible_(platform::stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()) {}

void ConsoleProgress::advance() {
  // fetch_add returns the earlier count, so adding one gives the count that includes this step.
  uint64_t position = position_.fetch_add(1) + 1;
  if (!visible_) return;
  // Whoever holds the console draws; everyone else moves on at once.
  std::unique_lock guard(draw_lock_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  auto now = std::chrono::steady_clock::now();
  // last_draw_ starts at the clock's epoch, so the first advance draws.
  if (now - last_draw_ < kRedrawGap) return;
  last_draw_ = now;
  draw(position, "");
}

void ConsoleProgress::finish(std::string_view message) {
  if (!visible_) return;
  // The lock is blocking here, unlike in advance, so the final line is drawn after any draw
  // already in progress.
  std::lock_guard guard(draw_lock_);
  draw(position_.load(), message);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void ConsoleProgress::draw(uint64_t position, std::string_view message) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  // '\r' returns to the start of the line and "\x1b[K" clears the rest of it, so a shorter line
  // leaves no old characters behind.
  std::string line = fmt::format("\r[{}] {} {}/{} {}\x1b[K", elapsed_text(elapsed),
                                 bar_cells(position, length_), position, length_, message);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kavo::services
