/*
 * Tests a status channel that keeps the latest game-running flag and hands out receivers, and the
 * GameState lock built around one receiver. A receiver starts at the channel's current value. Each
 * copy keeps its own record of whether it has seen the newest send, and a receiver can block until
 * a send, a stop or a timeout. GameState can be locked with try_lock or awaited from an asio
 * coroutine, and the lock is held until its Guard is destroyed. One test uses the process-wide
 * channel and ends by sending false.
 */
#include "state/game_state.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/wait_scale.h"

namespace kavo::state {
namespace {

using namespace std::chrono_literals;

// Each receiver keeps its own record of the last send it has seen. has_changed compares that
// record with the channel's sends, and current_and_mark_seen moves the record forward.
TEST(GameStatusChannel, ReceiversStartAtTheCurrentValueAndSeeEverySend) {
  GameStatusChannel channel;
  EXPECT_FALSE(channel.current());
  EXPECT_EQ(channel.receiver_count(), 0u);
  channel.send(true);  // no receiver yet: the value is kept all the same
  EXPECT_TRUE(channel.current());

  GameStatusReceiver receiver = channel.subscribe();
  EXPECT_TRUE(receiver.current());
  EXPECT_FALSE(receiver.has_changed()) << "a new receiver has seen the value it starts at";

  // The channel counts sends, not changes of value, so sending true over true still marks the
  // receiver changed.
  channel.send(true);  // the same value again still counts as a change
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_TRUE(receiver.current_and_mark_seen());
  EXPECT_FALSE(receiver.has_changed());

  channel.send(false);
  // The copy is taken before the send of false is marked seen, so the copy also reports a change.
  // Marking it in the copy leaves the original unmarked.
  GameStatusReceiver copy = receiver;  // a copy has seen what its original saw
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(copy.current_and_mark_seen());
  EXPECT_TRUE(receiver.has_changed()) << "copies keep their own place";
}

// b is copied from a and then moved into c. A moved-from receiver does not count, so only a and c
// remain.
TEST(GameStatusChannel, CountsLiveReceivers) {
  GameStatusChannel channel;
  {
    GameStatusReceiver a = channel.subscribe();
    GameStatusReceiver b = a;
    GameStatusReceiver c = std::move(b);
    EXPECT_EQ(channel.receiver_count(), 2u);
    // Assigning a new subscription to c drops c's old one, so the count stays at 2. Leaving the
    // scope drops both.
    c = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 2u);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(GameStatusChannel, AWaitWakesForASendFromAnotherThread) {
  GameStatusChannel channel;
  GameStatusReceiver receiver = channel.subscribe();
  std::jthread sender([&] {
    std::this_thread::sleep_for(50ms);
    channel.send(true);
  });
  // 20s is only an upper bound. The send comes after about 50ms.
  EXPECT_TRUE(receiver.wait_changed_for(20s));
  EXPECT_TRUE(receiver.current());
  EXPECT_FALSE(receiver.has_changed()) << "the wait marks the value seen";
}

TEST(GameStatusChannel, AWaitEndsWhenStoppedOrTimedOut) {
  GameStatusChannel channel;
  GameStatusReceiver receiver = channel.subscribe();

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // Returns false when the stop token fires before any send.
  EXPECT_FALSE(receiver.wait_changed(stop.get_token()));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver.wait_changed_for(100ms));
  // Without a send, the wait returns false only after the full 100ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A send made before the wait is not lost.
  channel.send(false);
  // A zero timeout still reports a send made before the call, because the receiver's record
  // already lags behind.
  EXPECT_TRUE(receiver.wait_changed_for(0ms));
}

// Other code may already hold receivers of this channel, so counts are checked relative to
// `before`.
TEST(GameStatusChannel, TheProcessWideChannelHasTheStartUpReceiver) {
  GameStatusChannel& channel = game_status_channel();
  // Every call returns the same channel.
  EXPECT_EQ(&channel, &game_status_channel());
  std::size_t before = channel.receiver_count();
  GameState state(channel.subscribe());
  EXPECT_EQ(channel.receiver_count(), before + 1);
  channel.send(true);
  // The guard's receiver is the one GameState was built with, and it saw the send.
  EXPECT_TRUE(state.try_lock()->receiver().has_changed());
  // Ends with false, so later users of the process-wide channel see false.
  channel.send(false);
}

TEST(GameState, TheLockIsHeldUntilTheGuardGoes) {
  GameStatusChannel channel;
  GameState state(channel.subscribe());
  std::optional<GameState::Guard> held = state.try_lock();
  ASSERT_TRUE(held);
  // While the first guard exists, try_lock returns nothing.
  EXPECT_FALSE(state.try_lock());

  asio::io_context waiter;
  bool entered = false;
  asio::co_spawn(
      waiter,
      [&]() -> runtime::Task<void> {
        GameState::Guard guard = co_await state.lock();
        entered = true;
      },
      asio::detached);
  // Runs what the waiter can do while the lock is held, until nothing is left to run.
  waiter.poll();
  // The coroutine is suspended, still waiting for the lock.
  EXPECT_FALSE(entered);

  // The lock is released on a thread other than the waiter's, and that release must still wake the
  // waiting coroutine. join makes sure the release has happened before the io_context runs again.
  std::jthread([&] { held.reset(); }).join();  // released from a thread other than the waiter's
  // poll returned because no work was left, which stops the io_context. restart is needed before
  // it can run again.
  waiter.restart();
  waiter.run_for(kavo::testing::scaled(20s));  // returns once the waiter has finished
  EXPECT_TRUE(entered);
  // try_lock succeeds only if the guard destroyed at the end of the coroutine released the lock.
  EXPECT_TRUE(state.try_lock()) << "the coroutine's guard released the lock";
}

// Sixteen coroutines on four threads each hold the lock across a timer wait. `inside` counts how
// many are between lock and release, and `most` records the highest value it reached, which must
// stay at 1.
TEST(GameState, CoroutinesThatSuspendWhileHoldingItNeverOverlap) {
  GameStatusChannel channel;
  GameState state(channel.subscribe());
  asio::thread_pool pool(4);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> runtime::Task<void> {
          GameState::Guard guard = co_await state.lock();
          int now = ++inside;
          // The load and store here are not one atomic step. That is enough only because lock
          // holders never run at the same time.
          most = std::max(most.load(), now);
          // Suspends with the lock held; it may resume on another worker.
          asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
          co_await timer.async_wait(asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  // join waits until all the coroutines have finished.
  pool.join();
  EXPECT_EQ(done, 16);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace kavo::state
