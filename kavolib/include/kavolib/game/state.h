#pragma once

// The process-wide state of the game launch and the client bridge: the account slots of the
// most recent launch, the bridge's flags, counter and handles, and the limits of the game
// module. Every piece is created on first use and lives until the process ends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavolib/global_credentials.h"
#include "platform/window_messages.h"
#include "runtime/job_queue.h"

namespace kavolib::game {

inline constexpr std::string_view kLogTarget = "kavolib::game";

// Tells the launcher window to close; only ever posted from inside the launcher.
inline constexpr std::uint32_t WM_GAME_EXITED = kavo::platform::WM_USER + 1;

struct GameLimits {
  // The longest a copy-data send waits for the game client's result: a client that never
  // answers would otherwise hold the window, and every other game's requests, for ever.
  std::chrono::milliseconds send_timeout{5000};
  // One server-list request, from connecting until the body has been read.
  std::chrono::milliseconds server_list_timeout{10000};
  std::size_t max_server_list_bytes = std::size_t{1} << 20;
  std::size_t max_servers = 1000;
};

GameLimits game_limits();
void set_game_limits(const GameLimits& limits);  // tests

// ---- ACCOUNT_SLOTS: the five values of the most recent launch, each behind its own lock ----

void write_account_slots(const Credentials& values);
std::string slot_characters_count();
std::string slot_game_language();
std::string slot_executable_path();

// ---- flags and counter ----

// Whether the game announced its end (or was found to have ended); one flag for all games.
std::atomic<bool>& GAME_ENDED_FLAG();
// Whether a launcher window has been asked for.
std::atomic<bool>& IPC_WINDOW_CREATED();
std::atomic<std::size_t>& WINDOW_INSTANCE_COUNTER();

// ---- handles ----

template <class T>
struct Guarded {
  std::mutex lock;
  T value{};
};

// The current launcher window.
Guarded<std::optional<kavo::platform::WindowHandle>>& WINDOW_HANDLE();

// A game client's request for the server list: where the answer goes and who sends it.
struct ServerListJob {
  kavo::platform::WindowHandle game = 0;
  kavo::platform::WindowHandle launcher = 0;
  bool operator==(const ServerListJob&) const = default;
};
using ServerListQueue = kavo::runtime::JobQueue<ServerListJob>;

// The sending end of the current window's server-list queue.
Guarded<std::optional<ServerListQueue::Sender>>& SERVER_LIST_SENDER();

}  // namespace kavolib::game
