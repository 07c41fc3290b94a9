#pragma once

// The process-wide logging facade: call sites name a target (a module path such as
// "kavolib::game") and a level; one registered logger decides what is kept and where it goes.

#include <fmt/format.h>

#include <string_view>

namespace kavo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Registers the one logger of the process; false when one is registered already. The logger
// must live until the process ends.
bool set_logger(Logger* logger);

// Records above this level are not even produced (start-up sets Info).
void set_max_level(Level level);
Level max_level();

// Hands one record to the registered logger (if any) when its level is produced.
void write(Level level, std::string_view target, std::string_view message);

// Whether a record of this level and target would be kept: for a line whose text costs more
// than a format (an outside document rendered whole), which is then made only when it is kept.
bool enabled(Level level, std::string_view target);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (Level::Error <= max_level())
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (Level::Warn <= max_level())
    write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (Level::Info <= max_level())
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (Level::Debug <= max_level())
    write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kavo::log
