/*
 * Keeps the one process logger and the level ceiling in atomics; write and enabled check the
 * ceiling first, then defer to the registered logger and do nothing while none is set.
 */
#include "core/log.h"

#include <atomic>

namespace kavo::log {
namespace {

std::atomic<Logger*> g_logger{nullptr};
std::atomic<Level> g_max_level{Level::Trace};

}  // namespace

bool set_logger(Logger* logger) {
  Logger* expected = nullptr;
  // The swap happens only while the pointer is still null, so a later registration fails and the
  // first logger stays.
  return g_logger.compare_exchange_strong(expected, logger);
}

void set_max_level(Level level) {
  g_max_level.store(level);
}

Level max_level() {
  return g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level > max_level()) return;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(Record{level, target, message});
}

bool enabled(Level level, std::string_view target) {
  if (level > max_level()) return false;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(target, level);
}

}  // namespace kavo::log
