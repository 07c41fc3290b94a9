// The blocking pool starts a thread only when a job finds none idle, never more than its bound,
// runs every job even when more wait at once than the bound allows, and its join waits for the
// jobs that jobs post.

#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "support/wait_scale.h"

namespace kavo::runtime {
namespace {

using namespace std::chrono_literals;

// Waits until `state` holds; false when that never comes.
bool wait_until(const std::function<bool()>& state) {
  auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
  while (!state()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPool, StartsNoThreadUntilAJobAndReusesAnIdleOne) {
  BlockingPool pool(8);
  EXPECT_EQ(pool.threads().started, 0u);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    pool.post([&ran] { ran = true; });
    // Run, and its thread back to waiting for the next job.
    ASSERT_TRUE(wait_until([&] { return ran && pool.threads().idle == 1; }));
  }
  EXPECT_EQ(pool.threads().started, 1u);
  pool.join();
}

TEST(BlockingPool, JobsThatWaitTogetherGetThreadsUpToTheBoundAndAllRun) {
  constexpr size_t kBound = 4;
  BlockingPool pool(kBound);
  // The first kBound jobs wait until each of them runs: only possible on kBound threads.
  std::latch all_running(kBound);
  std::atomic<int> ran{0};
  for (size_t i = 0; i < kBound; ++i) {
    pool.post([&] {
      all_running.count_down();
      all_running.wait();
      ++ran;
    });
  }
  // More than the bound: they queue and run on the threads that are there.
  for (int i = 0; i < 10; ++i) pool.post([&] { ++ran; });
  all_running.wait();
  EXPECT_EQ(pool.threads().started, kBound);
  pool.join();
  EXPECT_EQ(ran.load(), static_cast<int>(kBound) + 10);
  EXPECT_EQ(pool.threads().started, 0u);  // joined: none left
}

TEST(BlockingPool, JoinWaitsForJobsPostedByJobs) {
  BlockingPool pool(2);
  std::atomic<int> depth{0};
  std::function<void()> step;
  step = [&] {
    if (++depth < 50) pool.post(step);
  };
  pool.post(step);
  pool.join();
  EXPECT_EQ(depth.load(), 50);
  // After the join nothing more runs.
  pool.post([&] { ++depth; });
  EXPECT_EQ(depth.load(), 50);
}

}  // namespace
}  // namespace kavo::runtime
