#include "kavolib/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavolib {
namespace {

using kavo::log::Level;

TEST(KavolibLogger, KeepsOnlyTheMakerLibraryAtInfoOrAbove) {
  struct Case {
    const char* target;
    Level level;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"kavolib::game", Level::Info, true},
      {"kavolib", Level::Warn, true},
      {"kavolib::global_credentials", Level::Error, true},
      {"kavolibX", Level::Info, true},
      {"kavoli", Level::Error, false},
      {"", Level::Error, false},
      {"kavo_velmor_quellmoor_launcher::commands::auth", Level::Info, false},
      {"kavolib::config", Level::Debug, false},
      {"kavolib::config", Level::Trace, false},
  };
  KavolibLogger logger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(logger.enabled(c.target, c.level), c.kept);
  }
}

TEST(KavolibLogger, FormatsLevelDashMessage) {
  EXPECT_EQ(format_log_line(Level::Warn, "msg"), "WARN - msg");
  EXPECT_EQ(format_log_line(Level::Error, "x"), "ERROR - x");
  EXPECT_EQ(format_log_line(Level::Info, ""), "INFO - ");
  // A server text with line breaks cannot forge a line of its own.
  EXPECT_EQ(format_log_line(Level::Info, "a\r\nINFO - forged"), "INFO - a\\r\\nINFO - forged");
}

// The file lies beside the executable, so the file tests run in a copy of this test binary
// placed in a temporary folder ("/proc/self/exe" resolves links, so it must be a copy).
bool in_child() {
  return std::getenv("KAVO_LOGGER_CHILD") != nullptr;
}

std::filesystem::path log_path() {
  return *kavo::platform::executable_dir() / "log.txt";
}

int open_handles_to(const std::filesystem::path& file) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == file) ++count;
  }
  return count;
}

TEST(KavolibLoggerFile, RunsBesideACopyOfTheExecutable) {
  if (in_child()) GTEST_SKIP() << "parent-only";
  kavo::testing::TempDir dir;
  auto copy = dir / "logger_test_copy";
  std::filesystem::copy_file(*kavo::platform::executable_path(), copy);
  auto output = dir / "child.log";
  kavo::Result<int> status =
      kavo::testing::run_program({copy.string(), "--gtest_filter=KavolibLoggerChild.*"},
                                 {.output = output, .env = {{"KAVO_LOGGER_CHILD", "1"}}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0) << "the logger tests in the copy failed:\n"
                        << kavo::testing::read_file(output);
}

class KavolibLoggerChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (in_child()) {
      ASSERT_TRUE(register_logger().has_value());
    }
  }
  void SetUp() override {
    if (!in_child()) GTEST_SKIP() << "runs in the copy only";
    ASSERT_TRUE(set_file_logging(false).has_value());
    std::filesystem::remove_all(log_path());
  }
};

TEST_F(KavolibLoggerChild, WritesOnlyWhileSwitchedOn) {
  kavo::log::info("kavolib::game", "before");
  EXPECT_FALSE(std::filesystem::exists(log_path())) << "switched off: no file is created";

  ASSERT_TRUE(set_file_logging(true).has_value());
  EXPECT_EQ(kavo::testing::read_file(log_path()), "") << "switching on creates an empty file";
  kavo::log::warn("kavolib", "one");
  kavo::log::info("kavolib::config", "two {}", 2);
  kavo::log::debug("kavolib::config", "not produced");
  kavo::log::error("kavo_velmor_quellmoor_launcher::commands::auth", "not ours");
  kavo::log::error("kavoli", "too short");
  ASSERT_TRUE(set_file_logging(false).has_value());
  kavo::log::info("kavolib::game", "after");
  EXPECT_EQ(kavo::testing::read_file(log_path()), "WARN - one\nINFO - two 2\n");

  ASSERT_TRUE(set_file_logging(true).has_value());
  kavo::log::error("kavolib::game", "appended");
  EXPECT_EQ(kavo::testing::read_file(log_path()), "WARN - one\nINFO - two 2\nERROR - appended\n");
}

TEST_F(KavolibLoggerChild, SwitchingOnTwiceKeepsOneHandle) {
  ASSERT_TRUE(set_file_logging(true).has_value());
  ASSERT_TRUE(set_file_logging(true).has_value());
  EXPECT_EQ(open_handles_to(log_path()), 1);
  ASSERT_TRUE(set_file_logging(false).has_value());
  EXPECT_EQ(open_handles_to(log_path()), 0);
}

TEST_F(KavolibLoggerChild, TheFileMayBeDeletedWhileOpen) {
  ASSERT_TRUE(set_file_logging(true).has_value());
  std::filesystem::remove(log_path());
  kavo::log::info("kavolib::game", "into the deleted file");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  ASSERT_TRUE(set_file_logging(true).has_value());
  kavo::log::info("kavolib::game", "fresh");
  EXPECT_EQ(kavo::testing::read_file(log_path()), "INFO - fresh\n");
}

TEST_F(KavolibLoggerChild, AFailedSwitchKeepsTheFlagAndWritesNothing) {
  std::filesystem::create_directory(log_path());  // a folder where the file should be
  auto failed = set_file_logging(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Is a directory");
  kavo::log::info("kavolib::game", "lost");
  std::filesystem::remove(log_path());
  ASSERT_TRUE(set_file_logging(true).has_value());
  kavo::log::info("kavolib::game", "kept");
  EXPECT_EQ(kavo::testing::read_file(log_path()), "INFO - kept\n");
}

TEST_F(KavolibLoggerChild, TheFileIsKeptBelowItsLimitWithOneOlderCopy) {
  EXPECT_EQ(kLogFileLimitBytes, 8u << 20);
  std::filesystem::path kept = log_path();
  kept += ".1";
  std::filesystem::remove(kept);
  set_log_file_limit(1000);
  ASSERT_TRUE(set_file_logging(true).has_value());
  // 100 lines of 50 bytes: five times the limit.
  for (int i = 0; i < 100; ++i) kavo::log::info("kavolib::game", "line {:037}", i);
  std::string current = kavo::testing::read_file(log_path());
  std::string older = kavo::testing::read_file(kept);
  EXPECT_LE(current.size(), 1000u);
  EXPECT_LE(older.size(), 1000u);
  EXPECT_TRUE(current.ends_with(fmt::format("INFO - line {:037}\n", 99))) << current;
  EXPECT_EQ(current.size() % 50, 0u) << "only whole lines";
  EXPECT_EQ(older.size(), 1000u) << "the older copy was full";
  EXPECT_TRUE(older.ends_with(fmt::format("INFO - line {:037}\n", 99 - current.size() / 50)));

  // An existing file counts with its size: the next switch-on goes on from where it was.
  ASSERT_TRUE(set_file_logging(true).has_value());
  for (int i = 0; i < 20; ++i) kavo::log::info("kavolib::game", "line {:037}", i);
  EXPECT_LE(kavo::testing::read_file(log_path()).size(), 1000u);
  set_log_file_limit(kLogFileLimitBytes);
  ASSERT_TRUE(set_file_logging(false).has_value());
  std::filesystem::remove(kept);
}

TEST_F(KavolibLoggerChild, LinesFromManyThreadsNeverInterleave) {
  ASSERT_TRUE(set_file_logging(true).has_value());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) kavo::log::info("kavolib::game", "thread {} line {:04}", t, i);
    });
  }
  threads.clear();
  std::ifstream in(log_path());
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(line.starts_with("INFO - thread ") && line.size() == 25) << line;
  }
  EXPECT_EQ(count, 8000);
}

}  // namespace
}  // namespace kavolib
