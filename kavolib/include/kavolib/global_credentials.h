#pragma once

// The sign-in data of each running game process, by process id: what the client bridge answers
// a game client with. Process-wide, behind one read/write lock; log target
// "kavolib::global_credentials".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kavolib {

inline constexpr std::string_view kCredentialsLogTarget = "kavolib::global_credentials";

// One game process's sign-in data. Always copied: each game owns its own record.
struct Credentials {
  std::string account_name;  // the user number in decimal
  std::string characters_count;
  std::string session_ticket;  // the auth key; never logged
  std::string game_language;
  std::string executable_path;
};

// Files `record` under `pid` (of the process running now under that pid), replacing any
// record stored for it, and logs "Stored credentials for PID {pid} (account: {account_name})".
void store_credentials(std::uint32_t pid, Credentials record);

// The write lock of the records, held from before a game's start until its record is stored:
// a lookup for the new process waits meanwhile, so no request of it can find its pid without
// its record.
class CredentialsWriter {
 public:
  CredentialsWriter();
  CredentialsWriter(const CredentialsWriter&) = delete;
  CredentialsWriter& operator=(const CredentialsWriter&) = delete;

  // store_credentials under the lock held, for the process that started at `start_time`.
  void store(std::uint32_t pid, std::uint64_t start_time, Credentials record);

 private:
  std::unique_lock<std::shared_mutex> guard_;
};

// A copy of the record of `pid`; with `start_time`, only when the record was filed for the
// process that started then (not for an earlier holder of the pid). None, with a warning that
// lists the known pids, otherwise.
std::optional<Credentials> lookup_credentials(
    std::uint32_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

// Removes the record of `pid`; warns when there was none.
void remove_credentials(std::uint32_t pid);

std::size_t credentials_count();

// Removes every record whose process `ended` says has ended, logging each removal as
// remove_credentials does; answers how many went.
std::size_t remove_ended_credentials(const std::function<bool(std::uint32_t pid)>& ended);

}  // namespace kavolib
