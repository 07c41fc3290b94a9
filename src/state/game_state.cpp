/*
 * Implements a watch channel of one boolean and an awaitable lock around one of its receivers. The
 * channel and all its receivers share one WatchShared. A send stores the value and raises a
 * version under its mutex, then wakes every waiter. Each receiver compares that version with the
 * one it last saw, so any send it has not seen counts, even one that repeats the value.
 * GameState's lock is a one-slot asio channel: putting a token in takes the lock, and taking it
 * out frees it.
 */
#include "state/game_state.h"

#include <asio/use_awaitable.hpp>
#include <utility>

namespace kavo::state {

namespace detail {

// receivers counts live GameStatusReceiver objects, not owners of the shared pointer; the
// channel's own pointer is not counted.
struct WatchShared {
  mutable std::mutex lock;
  std::condition_variable_any changed;
  bool value = false;
  std::uint64_t version = 0;  // counts the sends
  std::size_t receivers = 0;
};

}  // namespace detail

// ---- receiver ----

GameStatusReceiver::GameStatusReceiver(std::shared_ptr<detail::WatchShared> shared,
                                       std::uint64_t seen)
    : shared_(std::move(shared)), seen_(seen) {
  // Copies count here too, since the copy constructor delegates to this one. The move constructor
  // does not count, because the moved-from receiver's pointer is left empty and its release does
  // nothing.
  std::lock_guard guard(shared_->lock);
  ++shared_->receivers;
}

GameStatusReceiver::GameStatusReceiver(const GameStatusReceiver& other)
    : GameStatusReceiver(other.shared_, other.seen_) {}

GameStatusReceiver& GameStatusReceiver::operator=(const GameStatusReceiver& other) {
  // Builds a copy, which is counted, then move-assigns it, which releases the old receiver first,
  // so the count stays balanced.
  if (this != &other) *this = GameStatusReceiver(other);
  return *this;
}

GameStatusReceiver::GameStatusReceiver(GameStatusReceiver&& other) noexcept
    : shared_(std::move(other.shared_)), seen_(other.seen_) {}

GameStatusReceiver& GameStatusReceiver::operator=(GameStatusReceiver&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    seen_ = other.seen_;
  }
  return *this;
}

GameStatusReceiver::~GameStatusReceiver() {
  release();
}

void GameStatusReceiver::release() {
  if (!shared_) return;
  {
    std::lock_guard guard(shared_->lock);
    --shared_->receivers;
  }
  // Once the pointer is reset, any later release, such as the destructor's, returns at once.
  shared_.reset();
}

bool GameStatusReceiver::current() const {
  std::lock_guard guard(shared_->lock);
  return shared_->value;
}

bool GameStatusReceiver::has_changed() const {
  std::lock_guard guard(shared_->lock);
  return shared_->version != seen_;
}

bool GameStatusReceiver::current_and_mark_seen() {
  std::lock_guard guard(shared_->lock);
  seen_ = shared_->version;
  return shared_->value;
}

bool GameStatusReceiver::wait_changed(std::stop_token stop) {
  std::unique_lock guard(shared_->lock);
  // With a stop token, wait returns the predicate's value. False therefore means a stop was
  // requested before any unseen send, and seen_ is left unchanged.
  if (!shared_->changed.wait(guard, stop, [&] { return shared_->version != seen_; })) return false;
  seen_ = shared_->version;
  return true;
}

bool GameStatusReceiver::wait_changed_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock guard(shared_->lock);
  // Also false when the timeout passes with no unseen send. If two sends came since the last seen
  // one, they make a single wake, and seen_ jumps straight to the latest version.
  if (!shared_->changed.wait_for(guard, stop, timeout, [&] { return shared_->version != seen_; }))
    return false;
  seen_ = shared_->version;
  return true;
}

// ---- channel ----

GameStatusChannel::GameStatusChannel() : shared_(std::make_shared<detail::WatchShared>()) {}

void GameStatusChannel::send(bool running) {
  {
    std::lock_guard guard(shared_->lock);
    shared_->value = running;
    // The version rises even when the value is unchanged, so a repeated send(false) still counts
    // as unseen for every receiver.
    ++shared_->version;
  }
  // The notify comes after the unlock, so woken waiters do not block on the mutex at once.
  shared_->changed.notify_all();
}

bool GameStatusChannel::current() const {
  std::lock_guard guard(shared_->lock);
  return shared_->value;
}

GameStatusReceiver GameStatusChannel::subscribe() {
  std::uint64_t version = 0;
  {
    std::lock_guard guard(shared_->lock);
    // The new receiver takes this version as already seen, so only later sends wake it.
    version = shared_->version;
  }
  return GameStatusReceiver(shared_, version);
}

std::size_t GameStatusChannel::receiver_count() const {
  std::lock_guard guard(shared_->lock);
  return shared_->receivers;
}

GameStatusChannel& game_status_channel() {
  static GameStatusChannel channel;
  return channel;
}

// ---- GameState ----

GameState::GameState(GameStatusReceiver receiver)
    // The slot's own executor only matters for a handler without one; coroutines resume on
    // their own executor. The workers' pool is there anyway: asio's system executor would start
    // a pool of its own, two threads per core, for nothing.
    : slot_(runtime::workers().get_executor(), 1), receiver_(std::move(receiver)) {}

runtime::Task<GameState::Guard> GameState::lock() {
  // With room for one token, async_send completes at once while the slot is empty; otherwise it
  // waits until a Guard's release takes the token out.
  co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<GameState::Guard> GameState::try_lock() {
  // try_send fails at once, without waiting, while the token is already in.
  if (!slot_.try_send(asio::error_code{}, true)) return std::nullopt;
  return Guard(this);
}

// The moved-from guard is left with nullptr, so only one of the two ever frees the slot.
GameState::Guard::Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

GameState::Guard& GameState::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

GameState::Guard::~Guard() {
  release();
}

void GameState::Guard::release() {
  if (state_ == nullptr) return;
  // Taking the token out frees the slot and resumes the next waiter, if any.
  state_->slot_.try_receive([](asio::error_code, bool) {});
  state_ = nullptr;
}

}  // namespace kavo::state
