/*
 * Exercises the process-wide download state: the cancelled, finished and in-progress flags, the
 * generation counter, the byte counter and the current file name. The state is changed both
 * directly and through the command functions. InProgressGuard stands for one run: try_acquire
 * takes the in-progress flag and moves the generation on by one, and a later reset moves it again,
 * so an older guard stops owning the flags. A cancel stays with a guard even after a reset. Each
 * test starts and ends with reset_download_state because this state outlives any single test.
 */
#include "state/download_state.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "commands/download.h"

namespace kavo::state {
namespace {

struct NoEvents : bridge::EventSink {
  void emit(std::string_view, Json) override {}
};

struct Flags {
  bool cancelled, finished, in_progress;
  bool operator==(const Flags&) const = default;
};

Flags flags() {
  return {DOWNLOAD_CANCELLED.load(), DOWNLOAD_FINISHED.load(), DOWNLOAD_IN_PROGRESS.load()};
}

class DownloadState : public ::testing::Test {
 protected:
  void SetUp() override { reset_download_state(); }
  void TearDown() override { reset_download_state(); }

  // Calls a command with an empty JSON object and returns the answer's value. On a failed answer
  // it returns null Json, so the caller's comparison fails instead of reading an empty answer.
  Json run(bridge::Answer (*command)(const Json&, commands::CommandContext&)) {
    auto answer = command(Json::object(), context);
    EXPECT_TRUE(answer);
    return answer ? *answer : Json();
  }

  NoEvents sink;
  // Declared after sink, so sink is already built when the context takes it.
  commands::CommandContext context{sink};
};

TEST_F(DownloadState, CommandsChangeOnlyTheirState) {
  // cancel_downloads answers null and raises only the cancelled flag.
  EXPECT_EQ(run(commands::cancel_downloads), nullptr);
  EXPECT_EQ(flags(), (Flags{true, false, false}));

  add_downloaded_bytes(700);
  subtract_downloaded_bytes(200);
  set_current_download_file("V7Game/a.bin");
  EXPECT_EQ(run(commands::get_downloaded_bytes), 500);

  auto guard = InProgressGuard::try_acquire();
  ASSERT_TRUE(guard);
  mark_download_finished();
  uint64_t generation = DOWNLOAD_GENERATION.load();
  // The reset command works while a guard is still held. It clears all three flags, moves the
  // generation on by one, zeroes the bytes and empties the file name.
  EXPECT_EQ(run(commands::reset_download_state), nullptr);
  EXPECT_EQ(flags(), (Flags{false, false, false}));
  EXPECT_EQ(DOWNLOAD_GENERATION.load(), generation + 1);
  EXPECT_EQ(run(commands::get_downloaded_bytes), 0);
  EXPECT_EQ(current_download_file(), "");
}

TEST_F(DownloadState, GuardBelongsToTheRunThatTookIt) {
  struct Step {
    std::string name;
    std::function<void(std::optional<InProgressGuard>&, std::optional<InProgressGuard>&)> act;
    Flags want;
  };
  std::optional<InProgressGuard> first, second;
  const std::vector<Step> steps = {
      {"first run takes the guard",
       [](auto& a, auto&) { a = InProgressGuard::try_acquire(); },
       {false, false, true}},
      {"a second run is refused and changes nothing",
       [](auto&, auto& b) {
         // A refused acquire must leave the generation as it was, because a change would cost the
         // first run's guard its ownership.
         uint64_t generation = DOWNLOAD_GENERATION.load();
         b = InProgressGuard::try_acquire();
         EXPECT_FALSE(b);
         EXPECT_EQ(DOWNLOAD_GENERATION.load(), generation);
       },
       {false, false, true}},
      {"reset during the run frees the flag",
       [](auto&, auto&) { reset_download_state(); },
       {false, false, false}},
      {"a second run starts",
       [](auto&, auto& b) { b = InProgressGuard::try_acquire(); },
       {false, false, true}},
      {"the first run's end touches nothing of the second",
       [](auto& a, auto&) {
         // The reset moved the generation on, so the first guard no longer owns the flags. Its
         // mark_finished and release must leave the second run's in-progress flag up and its
         // finished flag down.
         EXPECT_FALSE(a->owned());
         a->mark_finished();
         a->release();
       },
       {false, false, true}},
      {"the second run ends",
       [](auto&, auto& b) {
         EXPECT_TRUE(b->owned());
         b->mark_finished();
         b->release();
       },
       {false, true, false}},
      {"a dropped run frees the guard",
       [](auto& a, auto&) {
         // Destroying a held guard without release must still drop the in-progress flag. The
         // finished flag set by the second run stays up, since a plain try_acquire leaves it
         // alone.
         a = InProgressGuard::try_acquire();
         ASSERT_TRUE(a);
         a.reset();
       },
       {false, true, false}},
  };
  // Steps run in order on the same two guard slots, and each step is checked against all three
  // flags afterwards.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(first, second);
    EXPECT_EQ(flags(), step.want);
  }
}

TEST_F(DownloadState, AStartingRunHearsEveryCancelUntilItEnds) {
  // A cancel with no run waiting is cleared by the next run with files, in the same step as
  // its guard; a run with nothing to fetch touches neither the flags nor the counter.
  request_download_cancel();
  add_downloaded_bytes(42);
  uint64_t generation = DOWNLOAD_GENERATION.load();
  // A plain try_acquire leaves the pending cancel flag and the 42 bytes as they are, yet its own
  // guard is not cancelled.
  std::optional<InProgressGuard> empty = InProgressGuard::try_acquire();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->generation(), generation + 1);
  EXPECT_FALSE(empty->cancelled());
  EXPECT_EQ(flags(), (Flags{true, false, true}));
  EXPECT_EQ(get_downloaded_bytes(), 42u);
  empty->release();

  // Given a byte count, try_acquire clears the pending cancel and starts the counter at that
  // value, 500 here.
  std::optional<InProgressGuard> first = InProgressGuard::try_acquire(500);
  ASSERT_TRUE(first);
  EXPECT_EQ(flags(), (Flags{false, false, true}));
  EXPECT_EQ(get_downloaded_bytes(), 500u);
  EXPECT_FALSE(first->cancelled());

  // Once asked to stop, a run stays stopped: a reset lowers the flag, never the run's signal.
  request_download_cancel();
  EXPECT_TRUE(first->cancelled());
  reset_download_state();
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(first->stop_token().stop_requested());

  // The reset let a second run start while the first still winds down: a cancel reaches both.
  std::optional<InProgressGuard> second = InProgressGuard::try_acquire(0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->cancelled());
  request_download_cancel();
  EXPECT_TRUE(second->cancelled());

  // A run that has ended hears nothing more.
  reset_download_state();
  std::optional<InProgressGuard> third = InProgressGuard::try_acquire(0);
  ASSERT_TRUE(third);
  third->release();
  request_download_cancel();
  EXPECT_FALSE(third->cancelled());
}

// Sixteen threads each add 1 a thousand times while one huge subtraction runs. The subtraction
// clamps to 0 whenever it lands, so at most the 16000 later additions remain and the counter never
// wraps.
TEST_F(DownloadState, SaturatingSubtractionLosesNoAddition) {
  add_downloaded_bytes(10);
  std::vector<std::jthread> adders;
  for (int t = 0; t < 16; ++t)
    adders.emplace_back([] {
      for (int i = 0; i < 1000; ++i) add_downloaded_bytes(1);
    });
  subtract_downloaded_bytes(1'000'000);  // more than there will ever be: clamps at 0
  // Destroying the jthreads joins them, so every addition has finished before the counter is read.
  adders.clear();
  uint64_t after = get_downloaded_bytes();
  EXPECT_LE(after, 16'000u);
  subtract_downloaded_bytes(after + 5);
  EXPECT_EQ(get_downloaded_bytes(), 0u);

  // A subtraction that does not clamp must keep every concurrent addition.
  add_downloaded_bytes(100'000);
  for (int t = 0; t < 16; ++t)
    adders.emplace_back([] {
      for (int i = 0; i < 1000; ++i) add_downloaded_bytes(1);
    });
  // The counter starts at 100000 and loses at most 50000, so it never reaches 0 and never clamps:
  // 100000 + 16000 - 50000 = 66000 exactly.
  for (int i = 0; i < 1000; ++i) subtract_downloaded_bytes(50);
  adders.clear();
  EXPECT_EQ(get_downloaded_bytes(), 100'000u + 16'000u - 50'000u);
}

TEST_F(DownloadState, ResettingTheMapCompletes) {
  asio::io_context io;
  bool done = false;
  auto reset_twice = [&]() -> runtime::Task<void> {
    co_await reset_download_map();
    co_await reset_download_map();
    done = true;
  };
  asio::co_spawn(io, reset_twice(), asio::detached);
  // io.run returns once no work is left, so a true done shows that both awaited resets completed.
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace kavo::state
