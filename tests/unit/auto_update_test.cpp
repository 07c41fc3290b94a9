// The start-up update task: when the window shows, and that the dialog updater's check starts
// exactly once at every start, whatever the silent check does and however long it takes.

#include "startup/auto_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace kavo::startup {
namespace {

using namespace std::chrono_literals;
using CheckResult = Result<std::optional<update::AvailableUpdate>>;

// Generous, so a loaded machine never fails a test that waits for something that does happen.
constexpr auto kPatience = 60s;

// Plays the window shell and the updater; records what the task asked of them, in order.
class Stage {
 public:
  explicit Stage(bool switch_on) : switch_on_(switch_on) {}

  // The check answers `result` once released (at once unless hold() was called first).
  void answer(CheckResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  AutoUpdateHooks hooks() {
    return AutoUpdateHooks{
        .switch_on = [this] { return switch_on_; },
        .check =
            [this] {
              std::unique_lock lock(mutex_);
              steps_.push_back("check");
              changed_.notify_all();
              changed_.wait_for(lock, kPatience, [this] { return !held_; });
              return result_;
            },
        .install = [this](const update::AvailableUpdate& found) -> Status {
          record("install " + found.release.version);
          return fail("the package failed its authenticity check");
        },
        .show_window = [this] { record("show"); },
        .start_dialog_check = [this] { record("dialog check"); },
    };
  }

  // Runs the task to its end.
  void run(AutoUpdateTimings timings = {}) {
    std::promise<void> ended;
    asio::co_spawn(runtime::workers(), run_auto_update(hooks(), timings),
                   [&ended](std::exception_ptr error) {
                     if (error)
                       ended.set_exception(error);
                     else
                       ended.set_value();
                   });
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    done.get();
  }

  void wait_for_steps(size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kPatience, [&] { return steps_.size() >= count; }))
        << testing::PrintToString(steps_);
  }

  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  void record(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    changed_.notify_all();
  }

  const bool switch_on_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  CheckResult result_ = std::optional<update::AvailableUpdate>{};
  std::vector<std::string> steps_;
};

update::AvailableUpdate newer_build() {
  update::AvailableUpdate found;
  found.release.version = "1.0.1";
  found.package.url = "https://dl.brightfold.example/builds/1.0.1";
  return found;
}

TEST(AutoUpdateTest, TheWindowShowsAndTheDialogCheckStartsOnceWhenTheCheckAnswersInTime) {
  struct Case {
    std::string name;
    bool switch_on;
    CheckResult check;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"switch off: no silent check",
       false,
       std::optional<update::AvailableUpdate>{},
       {"show", "dialog check"}},
      {"nothing newer",
       true,
       std::optional<update::AvailableUpdate>{},
       {"check", "show", "dialog check"}},
      {"the check failed",
       true,
       fail("the update manifest could not be fetched"),
       {"check", "show", "dialog check"}},
      {"the install failed",
       true,
       newer_build(),
       {"check", "install 1.0.1", "show", "dialog check"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage(c.switch_on);
    stage.answer(c.check);
    stage.run();
    EXPECT_EQ(stage.steps(), c.want);
  }
}

TEST(AutoUpdateTest, ACheckCutOffByItsBoundStillLeavesTheDialogCheckToRun) {
  struct Case {
    std::string name;
    CheckResult late_answer;
  };
  const std::vector<Case> cases = {
      {"a newer build, answered late", newer_build()},
      {"nothing newer, answered late", std::optional<update::AvailableUpdate>{}},
      {"a failure, answered late", fail("Request timed out")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage(true);
    stage.answer(c.late_answer);
    stage.hold();
    std::thread releaser([&stage] {
      // The bound passes while the check still hangs; only then does the check answer.
      stage.wait_for_steps(2);
      stage.release();
    });
    stage.run(AutoUpdateTimings{.check_bound = 50ms});
    releaser.join();
    stage.wait_for_steps(3);
    // A late answer installs nothing and shows nothing twice; the dialog's own check offers
    // what the silent one found too late. (The bound may pass before the check has begun.)
    EXPECT_THAT(stage.steps(), ::testing::UnorderedElementsAre("check", "show", "dialog check"));
  }
}

}  // namespace
}  // namespace kavo::startup
