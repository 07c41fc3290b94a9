/*
 * Keeps a copy, for the tests, of every log line the launcher's logger lets through, and can stop
 * a logging thread at a chosen line. capture_log() installs one process-wide CapturingLogger that
 * forwards each record to the launcher's logger. The readers and LogLineHold share its mutex, line
 * list and condition variable, and each change to them notifies that variable so that waiters
 * check again.
 */
#include "support/log_capture.h"

#include <condition_variable>
#include <mutex>

#include "kavolib/logger.h"

namespace kavo::testing {
namespace {

// The launcher's logger (so file logging works as in the launcher) with a copy of each line.
class CapturingLogger final : public log::Logger {
 public:
  bool enabled(std::string_view target, log::Level level) const override {
    return inner_.enabled(target, level);
  }
  void log(const log::Record& record) override {
    const bool kept = inner_.enabled(record.target, record.level);
    if (kept) inner_.log(record);
    std::unique_lock guard(lock);
    // A record the inner logger drops is still formatted while a hold is armed, since the hold
    // matches lines of any level or target.
    if (!kept && !hold_armed) return;
    std::string line = kavolib::format_log_line(record.level, record.message);
    if (kept) {
      lines.push_back(line);
      changed.notify_all();
    }
    if (hold_armed && !held && line.find(hold_text) != std::string::npos) {
      held = true;
      changed.notify_all();
      // The wait releases the lock, so other threads keep logging and the test can act; once held
      // is true, later matching lines pass straight through until the next hold.
      changed.wait(guard, [this] { return !hold_armed; });
    }
  }
  void flush() override {}

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  // The hold of LogLineHold: armed while it lives, `held` once a thread stands at its line.
  std::string hold_text;
  bool hold_armed = false;
  bool held = false;

 private:
  kavolib::KavolibLogger inner_;
};

CapturingLogger& logger() {
  // Allocated and never deleted, so no destructor runs at exit while the global logger still
  // points at it.
  static CapturingLogger& instance = *new CapturingLogger;
  return instance;
}

}  // namespace

void capture_log() {
  // The static's initializer runs once per process, so later calls only clear the kept lines.
  static const bool registered = [] {
    log::set_logger(&logger());
    log::set_max_level(log::Level::Info);
    return true;
  }();
  (void)registered;
  std::lock_guard guard(logger().lock);
  logger().lines.clear();
}

std::vector<std::string> log_lines() {
  std::lock_guard guard(logger().lock);
  return logger().lines;
}

bool log_has(std::string_view text) {
  return log_count(text) > 0;
}

bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock guard(logger().lock);
  return logger().changed.wait_for(guard, timeout, [&] {
    for (const std::string& line : logger().lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t log_count(std::string_view text) {
  std::lock_guard guard(logger().lock);
  std::size_t count = 0;
  for (const std::string& line : logger().lines) count += line.find(text) != std::string::npos;
  return count;
}

std::vector<std::string> log_lines_with(const std::vector<std::string>& texts) {
  std::lock_guard guard(logger().lock);
  std::vector<std::string> out;
  for (const std::string& line : logger().lines) {
    for (const std::string& text : texts) {
      if (line.find(text) != std::string::npos) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

LogLineHold::LogLineHold(std::string text) {
  std::lock_guard guard(logger().lock);
  logger().hold_text = std::move(text);
  logger().hold_armed = true;
  logger().held = false;
}

LogLineHold::~LogLineHold() {
  release();
}

bool LogLineHold::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock guard(logger().lock);
  // held stays true after release, until the next LogLineHold resets it.
  return logger().changed.wait_for(guard, timeout, [] { return logger().held; });
}

void LogLineHold::release() {
  {
    std::lock_guard guard(logger().lock);
    logger().hold_armed = false;
  }
  logger().changed.notify_all();
}

}  // namespace kavo::testing
