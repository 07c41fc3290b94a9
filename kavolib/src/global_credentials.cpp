/*
 * Keeps a process-wide table from process id to a credentials record and the start time of that
 * process, behind a reader/writer lock that is created once and never destroyed. store_credentials
 * looks up the process's start time and files the record through a CredentialsWriter, whose guard
 * holds the table's lock while store writes. lookup_credentials returns a copy only when the pid
 * matches and, if the caller gives a start time, that matches too. remove_credentials and
 * remove_ended_credentials erase entries under the exclusive lock and log only after releasing it.
 */
#include "kavolib/global_credentials.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "platform/process.h"

namespace kavolib {
namespace {

// A record and the start time of the process it was filed for: with the pid, the start time
// tells that process apart from a later one that was handed the same pid.
struct Stored {
  Credentials record;
  std::uint64_t start_time = 0;
};

struct CredentialsMap {
  std::shared_mutex lock;
  std::unordered_map<std::uint32_t, Stored> records;
};

// PID_CREDENTIALS: created on first use, never destroyed (threads may use it until the end).
CredentialsMap& PID_CREDENTIALS() {
  // A function-local static is initialised once even when several threads reach it first together.
  static CredentialsMap& map = *new CredentialsMap;
  return map;
}

}  // namespace

// guard_ is built from the table's lock; store touches the table without taking the lock itself,
// relying on this writer's guard.
CredentialsWriter::CredentialsWriter() : guard_(PID_CREDENTIALS().lock) {}

void CredentialsWriter::store(std::uint32_t pid, std::uint64_t start_time, Credentials record) {
  // The account name is copied out first because the record is moved into the table on the next
  // line and would be empty by the time it is logged.
  std::string account = record.account_name;
  PID_CREDENTIALS().records.insert_or_assign(pid, Stored{std::move(record), start_time});
  kavo::log::info(kCredentialsLogTarget, "Stored credentials for PID {} (account: {})", pid,
                  account);
}

void store_credentials(std::uint32_t pid, Credentials record) {
  // A process whose start time cannot be read is filed with 0.
  std::uint64_t start_time = kavo::platform::process_start_time(pid).value_or(0);
  // The temporary writer lives until the end of this statement, so the lock is held for the whole
  // store call, its log line included.
  CredentialsWriter().store(pid, start_time, std::move(record));
}

std::optional<Credentials> lookup_credentials(std::uint32_t pid,
                                              std::optional<std::uint64_t> start_time) {
  std::vector<std::uint32_t> known;
  {
    std::shared_lock guard(PID_CREDENTIALS().lock);
    auto it = PID_CREDENTIALS().records.find(pid);
    // With no start time given, any stored entry for the pid matches; with one, it must equal the
    // stored value. For example, if the stored start time is 500, a lookup with 500 returns the
    // record, but one with 700 falls through to the warning.
    if (it != PID_CREDENTIALS().records.end() &&
        (!start_time || *start_time == it->second.start_time))
      return it->second.record;
    // The known pids are copied while the shared lock is held so that the warning can be written
    // after the lock is released.
    for (const auto& [stored, record] : PID_CREDENTIALS().records) known.push_back(stored);
  }
  kavo::log::warn(kCredentialsLogTarget, "Credential lookup failed for PID {}. Known PIDs: [{}]",
                  pid, fmt::join(known, ", "));
  return std::nullopt;
}

void remove_credentials(std::uint32_t pid) {
  bool removed = false;
  {
    std::unique_lock guard(PID_CREDENTIALS().lock);
    // erase returns the number removed, 0 or 1 for a map keyed by pid.
    removed = PID_CREDENTIALS().records.erase(pid) > 0;
  }
  if (removed)
    kavo::log::info(kCredentialsLogTarget, "Removed credentials for PID {}", pid);
  else
    kavo::log::warn(kCredentialsLogTarget,
                    "Tried to remove credentials for PID {} but none were stored", pid);
}

std::size_t credentials_count() {
  std::shared_lock guard(PID_CREDENTIALS().lock);
  return PID_CREDENTIALS().records.size();
}

// ended is called for each entry while the exclusive lock is held, so it must not call back into
// these functions.
std::size_t remove_ended_credentials(const std::function<bool(std::uint32_t pid)>& ended) {
  std::vector<std::uint32_t> gone;
  {
    std::unique_lock guard(PID_CREDENTIALS().lock);
    std::erase_if(PID_CREDENTIALS().records, [&](const auto& entry) {
      if (!ended(entry.first)) return false;
      gone.push_back(entry.first);
      return true;
    });
  }
  // Logging waits until the lock is released, using the pids gathered during the erase.
  for (std::uint32_t pid : gone)
    kavo::log::info(kCredentialsLogTarget, "Removed credentials for PID {}", pid);
  return gone.size();
}

}  // namespace kavolib
