/*
 * Tests the start-up steps: reading the auto-update switch from the environment, taking a deep
 * link out of the process arguments, registering the URL scheme, and creating the game state. One
 * CapturedLog is installed as the process logger and drained with take() after each step, so each
 * log assertion sees only what the step before it wrote. The deep-link test follows a link from
 * take_deep_link_arguments through keep_deep_link to state::take_pending_deep_link. It also reads
 * the argument bytes in place through Arguments, whose pointers aim into its own strings.
 */
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/scheme_registration.h"
#include "state/deep_link.h"
#include "support/temp_dir.h"

namespace kavo::startup {
namespace {

using kavo::testing::ScopedEnv;
using kavo::testing::TempDir;

// Keeps every record, so a test can read what start-up logged.
class CapturedLog final : public log::Logger {
 public:
  // Registers the single static instance on the first call only, because the lambda runs once. The
  // stored result of set_logger is still checked on every call. The take() then drops records from
  // earlier tests, so the caller starts with an empty store.
  static CapturedLog& installed() {
    static CapturedLog captured;
    static bool registered = [] {
      // The start-up lines compared below are at INFO and ERROR, which this maximum lets through.
      log::set_max_level(log::Level::Info);
      return log::set_logger(&captured);
    }();
    EXPECT_TRUE(registered);
    captured.take();
    return captured;
  }

  // Accepts every target and level, so filtering comes only from the maximum level set at install
  // time.
  bool enabled(std::string_view, log::Level) const override { return true; }
  void log(const log::Record& record) override {
    // Records may arrive from other threads, so appends and take() share one mutex.
    std::lock_guard guard(lock_);
    // Joins target, level name and message with single spaces, which is the form the expected
    // strings below spell out.
    lines_.push_back(std::string(record.target) + " " + level_name(record.level) + " " +
                     std::string(record.message));
  }
  void flush() override {}

  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    // Hands back the lines so far and leaves the store empty, so each call yields only what was
    // logged since the previous one.
    return std::exchange(lines_, {});
  }

 private:
  static const char* level_name(log::Level level) {
    // Only ERROR and INFO get names because they are the only levels the tests compare; any other
    // level shows as OTHER.
    return level == log::Level::Error ? "ERROR" : level == log::Level::Info ? "INFO" : "OTHER";
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(AutoUpdateSwitch, IsOnOnlyForTheFiveExactValues) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool want;
  };
  const std::vector<Case> cases = {
      {"1", "1", true},
      {"yes", "yes", true},
      {"YES", "YES", true},
      {"true", "true", true},
      {"TRUE", "TRUE", true},
      {"True", "True", false},
      {"Yes", "Yes", false},
      {"on", "on", false},
      {"empty", "", false},
      {"0", "0", false},
      {"trailing blank", "true ", false},
      {"leading blank", " 1", false},
      {"not UTF-8", "\xFF", false},
      {"unset", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the variable for this case, or leaves it absent for a null value. Letter case, blanks,
    // empty text, bytes that are not UTF-8 and absence all count as off unless the value is one of
    // the five exact spellings.
    ScopedEnv env("KAVO_QMO_LAUNCHER_AUTO_UPDATE", c.value);
    EXPECT_EQ(auto_update_switch_on(), c.want);
  }
}

// Arguments as the process gets them: writable bytes, each ending in a NUL.
struct Arguments {
  explicit Arguments(std::vector<std::string> args) : bytes(std::move(args)) {
    // The pointers are taken after bytes is filled and bytes is never resized afterwards. Each
    // pointer therefore aims at its string's own buffer, which std::string ends with a NUL, and
    // the code under test writes through them.
    for (std::string& arg : bytes) pointers.push_back(arg.data());
  }
  int count() const { return static_cast<int>(pointers.size()); }
  // Each argument's bytes up to its original length, NULs included.
  std::vector<std::string> raw() const {
    std::vector<std::string> out;
    // Uses the stored size, not strlen, so NULs written in place are visible and the length stays
    // the original one.
    for (const std::string& arg : bytes) out.emplace_back(arg.data(), arg.size());
    return out;
  }
  std::vector<std::string> bytes;
  std::vector<char*> pointers;
};

// Each argument's bytes as they stand after the wipe: the scheme, then NULs to its old length.
std::string wiped(std::string_view arg) {
  return std::string(arg.substr(0, 16)) + std::string(arg.size() - 16, '\0');
}

TEST(StartupDeepLink, KeepsTheFirstLinkWipesEveryLinkAndNeverLogsOne) {
  CapturedLog& captured = CapturedLog::installed();
  // Starts with the scheme but ends in a byte that is not UTF-8, so it must be passed over as a
  // link and still wiped.
  const std::string not_utf8 = "kavoquellmoor://auth?token=SECRET0\xff";
  Arguments args({"kavo-launcher", "--x", not_utf8, "kavoquellmoor://auth?token=SECRET1",
                  "kavoquellmoor://auth?token=SECRET2", "KavoQuellmoor://auth?token=SECRET3",
                  "kavoquellmoor://"});
  // Yields the first argument that is valid UTF-8, starts with the lower-case scheme and has text
  // after it. The bare scheme in the last argument has nothing past the prefix, so wiping it would
  // change no byte.
  std::optional<std::string> link = take_deep_link_arguments(args.count(), args.pointers.data());
  EXPECT_EQ(link, "kavoquellmoor://auth?token=SECRET1");
  // Every argument of the scheme is wiped past it, in any letter case and whether it was kept,
  // passed over as not UTF-8 or came later; the others stand as they were.
  EXPECT_EQ(args.raw(), (std::vector<std::string>{"kavo-launcher", "--x", wiped(not_utf8),
                                                  wiped("kavoquellmoor://auth?token=SECRET1"),
                                                  wiped("kavoquellmoor://auth?token=SECRET2"),
                                                  wiped("KavoQuellmoor://auth?token=SECRET3"),
                                                  "kavoquellmoor://"}));
  EXPECT_TRUE(captured.take().empty()) << "taking the link logs nothing yet";

  // Only keeping the link logs it, and the logged text stops at the scheme, so the token never
  // reaches the log.
  keep_deep_link(std::move(link));
  EXPECT_EQ(state::take_pending_deep_link(), "kavoquellmoor://auth?token=SECRET1");
  EXPECT_EQ(captured.take(),
            std::vector<std::string>{"kavo_velmor_quellmoor_launcher INFO Deep link received via "
                                     "CLI arg: kavoquellmoor://..."});

  // Neither argument yields a link: one has the scheme in capitals and the other has a single
  // slash.
  Arguments none({"kavo-launcher", "KAVOQUELLMOOR://a", "kavoquellmoor:/a"});
  link = take_deep_link_arguments(none.count(), none.pointers.data());
  EXPECT_EQ(link, std::nullopt);
  keep_deep_link(std::move(link));
  // With nothing taken, no link is pending and nothing is logged.
  EXPECT_EQ(state::take_pending_deep_link(), std::nullopt);
  EXPECT_TRUE(captured.take().empty());
  // No link is kept from these, but the one of the scheme in capitals is wiped all the same.
  EXPECT_EQ(none.raw(), (std::vector<std::string>{"kavo-launcher", wiped("KAVOQUELLMOOR://a"),
                                                  "kavoquellmoor:/a"}));
}

TEST(StartupSchemeRegistration, LogsTheOutcomeUnderTheApplicationTarget) {
  CapturedLog& captured = CapturedLog::installed();
  TempDir dir;
  // Both XDG folders point into the temporary directory, so the desktop entry and other
  // registration output land there.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());

  // Success logs one INFO line and leaves a desktop entry under data/applications.
  register_url_scheme();  // the running test binary
  EXPECT_EQ(
      captured.take(),
      std::vector<std::string>{
          "kavo_velmor_quellmoor_launcher INFO Registered kavoquellmoor:// protocol handler"});
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data" / "applications" /
                                               "kavoquellmoor-launcher.desktop"));

  // A failed executable-path lookup is logged as one ERROR line with the lookup's error text
  // appended.
  register_url_scheme(fail("No such file or directory"));
  EXPECT_EQ(captured.take(),
            std::vector<std::string>{"kavo_velmor_quellmoor_launcher ERROR Failed to get current "
                                     "exe path for deep link registration: No such file or "
                                     "directory"});

  // Replacing the config folder with a plain file makes the step that writes there fail. Only the
  // message prefix is compared, because the rest is the system's error text.
  std::filesystem::remove_all(dir / "config");
  kavo::testing::write_file(dir / "config", "a file where the folder should be");
  register_url_scheme();
  std::vector<std::string> lines = captured.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "kavo_velmor_quellmoor_launcher ERROR Failed to create command registry key: "))
      << lines[0];
}

TEST(StartupGameState, WrapsANewReceiverOfTheProcessWideChannel) {
  // The channel is shared by the whole process, so the count is compared with its value just
  // before, not with a fixed number.
  std::size_t before = state::game_status_channel().receiver_count();
  std::shared_ptr<state::GameState> game_state = create_game_state();
  EXPECT_EQ(state::game_status_channel().receiver_count(), before + 1);
  // A value sent after the state is created reaches the state's receiver, which reads it back as
  // true.
  state::game_status_channel().send(true);
  EXPECT_TRUE(game_state->try_lock()->receiver().current_and_mark_seen());
}

}  // namespace
}  // namespace kavo::startup
