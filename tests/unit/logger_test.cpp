#include "kavolib/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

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

// The file lies beside the executable, so the file tests run this test binary placed in a
// temporary folder (a hard link or a copy: "/proc/self/exe" would resolve a symbolic link).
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
  kavo::testing::place_program(*kavo::platform::executable_path(), copy);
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

// While log.txt cannot be moved aside (a folder stands at log.txt.1), the bound still holds:
// new lines are dropped, and the standard error says so once, not once a line.
TEST_F(KavolibLoggerChild, AFileThatCannotBeMovedAsideDropsLinesAndSaysSoOnce) {
  std::filesystem::path kept = log_path();
  kept += ".1";
  std::filesystem::remove_all(kept);
  std::filesystem::create_directories(kept / "inside");
  set_log_file_limit(1000);
  ASSERT_TRUE(set_file_logging(true).has_value());
  const auto said_path = log_path().parent_path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int said_fd = ::open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(said_fd, 0);
  ::dup2(said_fd, 2);
  for (int i = 0; i < 100; ++i) kavo::log::info("kavolib::game", "line {:037}", i);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(said_fd);

  std::string current = kavo::testing::read_file(log_path());
  EXPECT_EQ(current.size(), 1000u);
  EXPECT_TRUE(current.ends_with(fmt::format("INFO - line {:037}\n", 19))) << "the first 20 stay";
  const std::string said = kavo::testing::read_file(said_path);
  size_t told = 0;
  for (size_t at = said.find("cannot be moved aside"); at != std::string::npos;
       at = said.find("cannot be moved aside", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << said;
  EXPECT_NE(said.find("log.txt.1: Is a directory"), std::string::npos) << said;

  // Once it can be moved, the log goes on.
  std::filesystem::remove_all(kept);
  kavo::log::info("kavolib::game", "line {:037}", 100);
  EXPECT_EQ(kavo::testing::read_file(kept), current);
  EXPECT_EQ(kavo::testing::read_file(log_path()), fmt::format("INFO - line {:037}\n", 100));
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

// One of two writers started by TwoProcessesKeepTheBoundOfTheFile in the same copy: on each
// byte read from its standard input it logs 7 lines of 50 bytes, then answers one byte (ACK) on
// its standard output. The parent so interleaves the two processes' lines as it chooses.
TEST(KavolibLoggerWriter, WritesOnCue) {
  const char* name = std::getenv("KAVO_LOGGER_WRITER");
  if (name == nullptr) GTEST_SKIP() << "runs in a copy, on cue";
  ASSERT_TRUE(register_logger().has_value());
  set_log_file_limit(1000);
  ASSERT_TRUE(set_file_logging(true).has_value());
  int line = 0;
  char cue = 0;
  while (::read(0, &cue, 1) == 1) {
    for (int n = 0; n < 7; ++n, ++line)
      kavo::log::info("kavolib::game", "{} line {:035}", name, line);
    ASSERT_EQ(::write(1, "\x06", 1), 1);
  }
}

// Reads the child's output until it has answered one more ACK; false when it ended or went
// silent past the bound.
bool wait_for_ack(int fd) {
  const auto give_up =
      std::chrono::steady_clock::now() + kavo::testing::scaled(std::chrono::seconds(60));
  char buffer[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buffer, 1);
    if (n <= 0) return false;
    if (buffer[0] == '\x06') return true;
  }
  return false;
}

// Two launcher processes beside one executable write one log.txt: the bound is the file's,
// whatever each process wrote, and a process never moves aside a file another has begun, so
// the two files always hold the newest lines of both, without a gap.
TEST(KavolibLoggerFile, TwoProcessesKeepTheBoundOfTheFile) {
  if (in_child() || std::getenv("KAVO_LOGGER_WRITER") != nullptr) GTEST_SKIP() << "parent-only";
  kavo::testing::TempDir dir;
  auto copy = dir / "logger_test_copy";
  kavo::testing::place_program(*kavo::platform::executable_path(), copy);
  std::vector<kavo::testing::PipedChild> writers;
  for (const char* name : {"A", "B"}) {
    auto child = kavo::testing::spawn_piped({copy.string(), "--gtest_filter=KavolibLoggerWriter.*"},
                                            {.env = {{"KAVO_LOGGER_WRITER", name}}});
    ASSERT_TRUE(child.has_value()) << child.error();
    writers.push_back(*child);
  }
  const auto current = dir / "log.txt";
  const auto kept = dir / "log.txt.1";
  auto size_of = [](const std::filesystem::path& file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
  };
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    for (const kavo::testing::PipedChild& writer : writers) {
      ASSERT_EQ(::write(writer.stdin_fd, "w", 1), 1);
      ASSERT_TRUE(wait_for_ack(writer.stdout_fd)) << "round " << round;
      // Each file within the limit at every step.
      ASSERT_LE(size_of(current), 1000u) << "round " << round;
      ASSERT_LE(size_of(kept), 1000u) << "round " << round;
    }
  }
  for (const kavo::testing::PipedChild& writer : writers) {
    ::close(writer.stdin_fd);
    char buffer[4096];
    while (::read(writer.stdout_fd, buffer, sizeof buffer) > 0) {
    }
    ::close(writer.stdout_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // log.txt.1 was moved aside full; together the two files hold, of each writer, its lines
  // from some point on to its last, none missing.
  const std::string older = kavo::testing::read_file(kept);
  EXPECT_EQ(older.size(), 1000u);
  std::istringstream lines(older + kavo::testing::read_file(current));
  std::map<std::string, std::vector<int>> seen;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.size(), 49u) << line;
    seen[line.substr(7, 1)].push_back(std::stoi(line.substr(14)));
  }
  for (const auto& [name, numbers] : seen) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kRounds * 7 - 1);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace kavolib
