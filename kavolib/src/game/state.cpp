/*
 * Holds process-wide state shared by the launcher window thread, the server-list service and the
 * game tasks: the last written account values, the game limits, three atomics and two guarded
 * handles. Each accessor returns a lazily created object that lives until the process exits, and
 * each value is read or written under its own lock or atomically.
 */
#include "kavolib/game/state.h"

#include <shared_mutex>

namespace kavolib::game {
namespace {

// The pieces are never destroyed: the window thread and the game tasks may still use them
// while the process ends.
template <class T>
T& forever() {
  static T& value = *new T();
  return value;
}

// Many readers may hold the lock at once; a write waits for them and keeps new reads out until it
// is done.
struct Slot {
  std::shared_mutex lock;
  std::string text;

  void write(const std::string& value) {
    std::unique_lock guard(lock);
    text = value;
  }
  // Returns a copy, so the caller holds no lock afterwards.
  std::string read() {
    std::shared_lock guard(lock);
    return text;
  }
};

struct AccountSlots {
  Slot account_name;
  Slot characters_count;
  Slot session_ticket;
  Slot game_language;
  Slot executable_path;
};

AccountSlots& ACCOUNT_SLOTS() {
  return forever<AccountSlots>();
}

struct Limits {
  std::mutex lock;
  GameLimits value;
};

}  // namespace

// Returns a copy; a later set_game_limits call does not change a copy a caller already holds.
GameLimits game_limits() {
  Limits& limits = forever<Limits>();
  std::lock_guard guard(limits.lock);
  return limits.value;
}

void set_game_limits(const GameLimits& value) {
  Limits& limits = forever<Limits>();
  std::lock_guard guard(limits.lock);
  limits.value = value;
}

// Each slot is locked separately, so a reader between two writes may see the new account name next
// to the previous launch's characters count.
void write_account_slots(const Credentials& values) {
  AccountSlots& slots = ACCOUNT_SLOTS();
  slots.account_name.write(values.account_name);
  slots.characters_count.write(values.characters_count);
  slots.session_ticket.write(values.session_ticket);
  slots.game_language.write(values.game_language);
  slots.executable_path.write(values.executable_path);
}

std::string slot_characters_count() {
  return ACCOUNT_SLOTS().characters_count.read();
}

std::string slot_game_language() {
  return ACCOUNT_SLOTS().game_language.read();
}

std::string slot_executable_path() {
  return ACCOUNT_SLOTS().executable_path.read();
}

std::atomic<bool>& GAME_ENDED_FLAG() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& IPC_WINDOW_CREATED() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::size_t>& WINDOW_INSTANCE_COUNTER() {
  static std::atomic<std::size_t> counter{0};
  return counter;
}

Guarded<std::optional<kavo::platform::WindowHandle>>& WINDOW_HANDLE() {
  return forever<Guarded<std::optional<kavo::platform::WindowHandle>>>();
}

Guarded<std::optional<ServerListQueue::Sender>>& SERVER_LIST_SENDER() {
  return forever<Guarded<std::optional<ServerListQueue::Sender>>>();
}

}  // namespace kavolib::game
