// The launcher's own start, as a real process: what other local users can read of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

// Every sign-in link is wiped before start-up does anything else: a second link, one that is
// not UTF-8 and one whose scheme is written in capitals carry tokens as well as the kept one.
// The launcher is held right after its test switches are read, before the .env file, the
// logger and the scheme registration.
TEST(LauncherStart, NoSignInTokenIsReadableOnTheCommandLineOnceStartUpBegins) {
  TempDir dir;
  const auto fifo = dir / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<PipedChild> child =
      spawn_piped({KAVO_LAUNCHER_PATH, "--hold-start-up", fifo.string(), "--x",
                   "kavoquellmoor://auth?token=SECRET-first&provider=p",
                   "kavoquellmoor://auth?token=SECRET-2", "kavoquellmoor://auth?token=SECRET-3\xff",
                   "KAVOQUELLMOOR://auth?token=SECRET-4", "kavoquellmoor://"},
                  {.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}},
                   .cwd = dir.path()});
  ASSERT_TRUE(child.has_value()) << child.error();

  // Opening the FIFO to write succeeds once the launcher has opened it to read: it is held.
  int hold = -1;
  const auto give_up = std::chrono::steady_clock::now() + scaled(60s);
  while ((hold = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    ASSERT_EQ(errno, ENXIO);
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, WNOHANG), 0) << "the launcher ended early";
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the launcher never reached the hold";
    std::this_thread::sleep_for(5ms);
  }
  const std::string cmdline = read_file("/proc/" + std::to_string(child->pid) + "/cmdline");
  EXPECT_EQ(cmdline.find("SECRET"), std::string::npos);
  EXPECT_EQ(cmdline.find("token"), std::string::npos);
  // Each link keeps its scheme and length; what followed is NULs.
  auto wiped = [](std::string_view scheme, std::string_view rest) {
    return std::string(scheme) + std::string(rest.size(), '\0');
  };
  const std::string want =
      std::string("--x\0", 4) + wiped("kavoquellmoor://", "auth?token=SECRET-first&provider=p") +
      '\0' + wiped("kavoquellmoor://", "auth?token=SECRET-2") + '\0' +
      wiped("kavoquellmoor://", "auth?token=SECRET-3\xff") + '\0' +
      wiped("KAVOQUELLMOOR://", "auth?token=SECRET-4") + '\0' + "kavoquellmoor://" + '\0';
  EXPECT_TRUE(cmdline.ends_with(want)) << cmdline;

  ::kill(child->pid, SIGKILL);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  ::close(hold);
  ::close(child->stdin_fd);
  ::close(child->stdout_fd);
}

}  // namespace
}  // namespace kavo::testing
