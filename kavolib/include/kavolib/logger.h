#pragma once

// The process logger: keeps only the maker library's records (targets beginning with
// "kavolib") at Info or above, and while file logging is on appends them to "log.txt" beside
// the executable as "LEVEL - message".

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace kavolib {

class KavolibLogger final : public kavo::log::Logger {
 public:
  bool enabled(std::string_view target, kavo::log::Level level) const override;
  void log(const kavo::log::Record& record) override;
  void flush() override {}
};

// Registers the one KavolibLogger of the process and sets the highest produced level to Info.
// Fails when a logger is registered already.
kavo::Status register_logger();

// The most one log file holds. Past it, log.txt is kept as log.txt.1 (replacing the previous
// copy) and a new log.txt is begun, so the log never takes more than twice this, however many
// launcher processes beside the executable write it. While log.txt cannot be moved aside, new
// lines are dropped, and the standard error says so once.
inline constexpr std::uint64_t kLogFileLimitBytes = std::uint64_t{8} << 20;

// Switches file logging; answers the system's error text when the executable's folder or the
// file cannot be found or opened (the switch then stays on, and nothing is written until a
// later call succeeds).
kavo::Status set_file_logging(bool enabled);

#ifdef KAVO_TESTING
// Test builds only: replaces the limit of one log file.
void set_log_file_limit(std::uint64_t bytes);
#endif

// The line written for a record: "ERROR - msg", "WARN - msg" or "INFO - msg", with CR and LF in
// the message written as "\r" and "\n" so a message cannot forge a line of its own.
std::string format_log_line(kavo::log::Level level, std::string_view message);

}  // namespace kavolib
