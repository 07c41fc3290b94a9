#pragma once

// Whether a game is running: GAME_STATUS_CHANNEL, a watch channel of one boolean (the launch
// sends true, the end of the last game and reset_launch_state send false), and GameState, the
// shell's handle on it that the launch command locks.

#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "runtime/runtime.h"

namespace kavo::state {

namespace detail {
struct WatchShared;
}

// One subscriber's view of the channel. It remembers which send it saw last, so a wait only
// wakes for a send it has not seen yet. Copies remember the same send as their original.
class GameStatusReceiver {
 public:
  GameStatusReceiver(const GameStatusReceiver& other);
  GameStatusReceiver& operator=(const GameStatusReceiver& other);
  GameStatusReceiver(GameStatusReceiver&& other) noexcept;
  GameStatusReceiver& operator=(GameStatusReceiver&& other) noexcept;
  ~GameStatusReceiver();

  // The latest value; does not mark it seen.
  bool current() const;
  // True when a send happened since this receiver last marked a value seen.
  bool has_changed() const;
  // The latest value, marked seen.
  bool current_and_mark_seen();

  // Waits until a send this receiver has not seen, marks it seen and answers true; false when
  // `stop` is requested first. Every send counts, also one that repeats the value.
  bool wait_changed(std::stop_token stop);
  // The same, giving up (false) after `timeout`.
  bool wait_changed_for(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  friend class GameStatusChannel;
  GameStatusReceiver(std::shared_ptr<detail::WatchShared> shared, std::uint64_t seen);
  void release();

  std::shared_ptr<detail::WatchShared> shared_;
  std::uint64_t seen_ = 0;
};

class GameStatusChannel {
 public:
  GameStatusChannel();

  // Replaces the value and wakes every waiting receiver. Never fails: the value is kept even
  // while nobody is subscribed, and a later subscriber starts from it.
  void send(bool running);
  bool current() const;
  // A new receiver that starts at the current value (already seen).
  GameStatusReceiver subscribe();
  // How many receivers exist now (copies included).
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::WatchShared> shared_;
};

// GAME_STATUS_CHANNEL: created on first use with the value false and no receiver; lives until
// the process ends.
GameStatusChannel& game_status_channel();

// The shell's managed state: a lock around one receiver of GAME_STATUS_CHANNEL. The launch
// command holds it from coroutines that may suspend and resume on another worker, which a
// std::mutex does not allow (it must be unlocked on the thread that locked it); so the lock is
// awaited, and a waiting coroutine holds no thread.
class GameState {
 public:
  explicit GameState(GameStatusReceiver receiver);
  GameState(const GameState&) = delete;
  GameState& operator=(const GameState&) = delete;

  // Holds the lock until destroyed (or moved from). Any thread may release it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    GameStatusReceiver& receiver() { return state_->receiver_; }

   private:
    friend class GameState;
    explicit Guard(GameState* state) : state_(state) {}
    void release();

    GameState* state_;
  };

  // Resumes once the lock is free.
  runtime::Task<Guard> lock();
  // The lock when it is free now; none while someone holds it.
  std::optional<Guard> try_lock();

 private:
  // A channel with room for one token: holding the lock means having put the token in.
  using Slot = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  Slot slot_;
  GameStatusReceiver receiver_;
};

}  // namespace kavo::state
