#include "kavolib/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
//
// Other launcher processes beside the same executable write the same file. So its size is
// read from the file itself, each line is appended under a lock of the file that those
// processes take too, and a file is moved aside only while it is still the one at the path;
// a process whose file another moved aside follows to the new one.
struct LogFile {
  std::mutex lock;
  std::optional<kavo::platform::AppendFile> file;
  std::filesystem::path path;
  std::uint64_t limit = kLogFileLimitBytes;
  bool told_stuck = false;  // a failed move aside was reported, and none succeeded since
};

LogFile& LOG_FILE() {
  static LogFile file;
  return file;
}

// Opens `path` as the log file (under the lock); the previous file, if any, is closed.
kavo::Status open_log_file(LogFile& log, const std::filesystem::path& path) {
  auto opened = kavo::platform::AppendFile::open(path);
  if (!opened) return kavo::fail(opened.error());
  log.file = std::move(*opened);
  log.path = path;
  return {};
}

// Moves the full file at the path aside as log.txt.1 and begins a new one (under both locks,
// the file being the one at the path). False when it cannot be moved: the caller drops the
// line, so the bound holds all the same, and the first such failure is told on the standard
// error (the log itself has no room for it).
bool move_aside(LogFile& log) {
  std::filesystem::path kept = log.path;
  kept += ".1";
  std::error_code ec;
  std::filesystem::rename(log.path, kept, ec);
  if (ec) {
    if (!log.told_stuck) {
      std::string notice = fmt::format(
          "{} is full and cannot be moved aside as {}: {}. Log lines are dropped until it "
          "can be.\n",
          log.path.string(), kept.filename().string(), ec.message());
      std::fputs(notice.c_str(), stderr);
      log.told_stuck = true;
    }
    return false;
  }
  log.told_stuck = false;
  if (!open_log_file(log, log.path)) {
    log.file.reset();
    return false;
  }
  return true;
}

// Appends `line` (under the lock), moving the file aside first when the line would take it
// past the limit. A line that cannot be written within the limit is dropped.
void append_line(LogFile& log, std::string_view line) {
  if (line.size() > log.limit) return;
  // Each pass either writes, or finds a file that another process (or this one) has just
  // moved aside and takes the new one; a few passes cover any such race.
  for (int pass = 0; pass < 4 && log.file; ++pass) {
    const kavo::platform::AppendFile& file = *log.file;
    (void)file.lock();  // without the lock the line is still written, at a risk to the bound
    auto standing = file.standing(log.path);
    if (!standing) {
      file.unlock();
      return;
    }
    if (!standing->at_path && standing->linked) {
      // Moved aside by another process: the lines go on in the file now at the path.
      file.unlock();
      if (!open_log_file(log, log.path)) log.file.reset();
      continue;
    }
    if (standing->size + line.size() > log.limit) {
      // Only the file at the path is moved; a deleted one is simply left.
      bool renewed = standing->at_path ? move_aside(log) : bool(open_log_file(log, log.path));
      if (!renewed) {
        if (log.file) log.file->unlock();
        return;
      }
      continue;  // the old file's lock went with it
    }
    // A failed write is ignored; the next line is tried again.
    (void)file.append(line);
    file.unlock();
    return;
  }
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
  append_line(file, line);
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
