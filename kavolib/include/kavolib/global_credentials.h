#pragma once

// The sign-in data of each running game process, by process id: what the client bridge answers
// a game client with. Process-wide, behind one read/write lock; log target
// "kavolib::global_credentials".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// Files `record` under `pid`, replacing any record stored for it, and logs
// "Stored credentials for PID {pid} (account: {account_name})".
void store_credentials(std::uint32_t pid, Credentials record);

// A copy of the record of `pid`; none (with a warning that lists the known pids) when there is
// none.
std::optional<Credentials> lookup_credentials(std::uint32_t pid);

// Removes the record of `pid`; warns when there was none.
void remove_credentials(std::uint32_t pid);

std::size_t credentials_count();

// Removes every record whose process `ended` says has ended, logging each removal as
// remove_credentials does; answers how many went.
std::size_t remove_ended_credentials(const std::function<bool(std::uint32_t pid)>& ended);

}  // namespace kavolib
