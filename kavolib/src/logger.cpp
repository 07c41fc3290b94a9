#include "kavolib/logger.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/paths.h"

namespace kavolib {
namespace {

std::atomic<bool> FILE_LOGGING_ENABLED{false};

// LOG_FILE: the open log file, if any. Every write happens under the lock, one write a line,
// so lines from different threads never interleave. The file is kept below a size: past it,
// log.txt becomes log.txt.1 (replacing the previous copy) and a new log.txt is begun, so the
// two together never hold more than twice the limit.
struct LogFile {
  std::mutex lock;
  std::optional<kavo::platform::AppendFile> file;
  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes in the open file
  std::uint64_t limit = kLogFileLimitBytes;
};

LogFile& LOG_FILE() {
  static LogFile file;
  return file;
}

// Opens `path` as the log file (under the lock); the previous file, if any, is closed.
kavo::Status open_log_file(LogFile& log, const std::filesystem::path& path) {
  auto opened = kavo::platform::AppendFile::open(path);
  if (!opened) return kavo::fail(opened.error());
  log.size = opened->size().value_or(0);
  log.file = std::move(*opened);
  log.path = path;
  return {};
}

// Makes room for `bytes` more (under the lock): past the limit the file moves aside as
// log.txt.1 and a new one is begun. False when there is still no room (the file could not be
// moved): the line is then dropped, so the size bound holds all the same.
bool make_room(LogFile& log, std::size_t bytes) {
  if (log.size + bytes <= log.limit) return true;
  std::filesystem::path kept = log.path;
  kept += ".1";
  std::error_code ec;
  std::filesystem::rename(log.path, kept, ec);  // a deleted file leaves nothing to keep
  if (!open_log_file(log, log.path)) {
    log.file.reset();
    return false;
  }
  return log.size + bytes <= log.limit;
}

bool target_passes(std::string_view target) {
  return target.size() >= 7 && target.substr(0, 7) == "kavolib";
}

bool level_passes(kavo::log::Level level) {
  return level <= kavo::log::Level::Info;
}

std::string_view level_name(kavo::log::Level level) {
  switch (level) {
    case kavo::log::Level::Error:
      return "ERROR";
    case kavo::log::Level::Warn:
      return "WARN";
    case kavo::log::Level::Info:
      return "INFO";
    case kavo::log::Level::Debug:
      return "DEBUG";
    case kavo::log::Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

void write_log_record(const kavo::log::Record& record) {
  if (!target_passes(record.target) || !level_passes(record.level)) return;
  std::string line = format_log_line(record.level, record.message);
  if (!FILE_LOGGING_ENABLED.load()) return;
  LogFile& file = LOG_FILE();
  std::lock_guard guard(file.lock);
  if (!file.file) return;
  line += '\n';
  if (!make_room(file, line.size())) return;
  // A failed write is ignored; the next line is tried again.
  if (file.file->append(line)) file.size += line.size();
}

}  // namespace

bool KavolibLogger::enabled(std::string_view target, kavo::log::Level level) const {
  return target_passes(target) && level_passes(level);
}

void KavolibLogger::log(const kavo::log::Record& record) {
  write_log_record(record);
}

std::string format_log_line(kavo::log::Level level, std::string_view message) {
  std::string line(level_name(level));
  line += " - ";
  for (char c : message) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}

kavo::Status register_logger() {
  static KavolibLogger logger;
  if (!kavo::log::set_logger(&logger)) return kavo::fail("Failed to set logger");
  kavo::log::set_max_level(kavo::log::Level::Info);
  return {};
}

kavo::Status set_file_logging(bool enabled) {
  FILE_LOGGING_ENABLED.store(enabled);
  LogFile& file = LOG_FILE();
  if (!enabled) {
    std::lock_guard guard(file.lock);
    file.file.reset();
    return {};
  }
  auto dir = kavo::platform::executable_dir();
  if (!dir) return kavo::fail(dir.error());
  // Only the user may read it: the log can hold account numbers.
  std::lock_guard guard(file.lock);
  return open_log_file(file, *dir / "log.txt");
}

#ifdef KAVO_TESTING
void set_log_file_limit(std::uint64_t bytes) {
  LogFile& file = LOG_FILE();
  std::lock_guard guard(file.lock);
  file.limit = bytes;
}
#endif

}  // namespace kavolib
