#pragma once

// The real launcher window under an X server of its own, with a real window manager (openbox,
// which honours EWMH): the child processes, waits for states, and WebKitWebDriver, which drives
// the launcher (a test build started with --automation). What the X server says of a window,
// and the pointer, are in x_windows.h.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "e2e/support/x_windows.h"
#include "support/temp_dir.h"

namespace kavo::testing {

using Clock = std::chrono::steady_clock;

// The window tests' bounds against a hang, the only ones they pass: every wait ends as soon as
// its state holds, so only a failing test reaches one. bound_time() stretches them all by the
// wait scale (support/wait_scale.h).
// A page start took over 90 s on 8 cores at a load average of 60 to 80.
enum class Bound {
  step,   // 120 s: what one action leads to (a dialog, a move, a page state, a process's end)
  start,  // 180 s: a program started until it shows (the X server, the window, the page)
  flow,   // 300 s: a whole check or download against the local server, a driver's answer
};
std::chrono::milliseconds bound_time(Bound bound);
// Variables set for a child (a value of none removes the variable).
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process in a process group of its own, so ending it also ends what it started (the
// driver's launcher, WebKit's processes, the services a session bus started).
class Child {
 public:
  Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& log,
        const std::filesystem::path& cwd = {}, std::optional<int> inherit_fd = std::nullopt);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The exit code (128 + signal for a signal), or none while it still runs at `bound`.
  std::optional<int> wait(Bound bound);
  // The exit code once it has ended, or none while it runs (does not wait).
  std::optional<int> ended();
  void stop();

 private:
  std::optional<int> wait_within(std::chrono::milliseconds limit);

  int pid_ = -1;
  std::optional<int> status_;
};

// The file's text; empty when it is not there (or has gone).
std::string read_text(const std::filesystem::path& path);
// Polls `ready` every 100 ms until it holds or `bound` has passed; answers its last value.
bool wait_until(const std::function<bool()>& ready, Bound bound);
// Starts `argv` into `child` with the write end of a pipe as its descriptor 3, and answers the
// first line it writes there (none when it wrote none before it ended or the start bound).
std::optional<std::string> start_and_read_line(std::unique_ptr<Child>& child,
                                               std::vector<std::string> argv, const Env& env,
                                               const std::filesystem::path& log);
int free_port();

// Its own X server with openbox, a session bus, home and XDG folders: nothing of the machine's
// user is read or written. The server must not reset when its last client leaves: the test's
// own look-ups connect and disconnect while the launcher starts, and a launcher connecting during
// a reset is refused.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Env environment() const;
  // Starts WebKitWebDriver (on `session_bus_` when set); it starts the launcher per session.
  void start_driver();
  // The answer's value; null when the driver answered an error (or nothing).
  Json webdriver(const std::string& method, const std::string& path, const Json& body = {},
                 bool expect_ok = true);
  // A driver session whose launcher is `launcher` started with --automation and `args`.
  std::string new_session(const std::vector<std::string>& args = {},
                          const std::filesystem::path& launcher = KAVO_LAUNCHER_PATH);
  // Runs `body` in the page as an async script: it calls done(value) with its result.
  Json run_async(const std::string& session, const std::string& body);
  // Asks the page to close the window. The launcher ends at once, so the driver may lose it
  // before the call's answer comes back.
  void close_from_page(const std::string& session);
  // invoke() through the page's bridge: {"ok": value} or {"err": rejection, "type": typeof}.
  Json invoke(const std::string& session, const std::string& call);
  // The driver's output, with every command name the launcher printed.
  std::string launcher_trace() const { return read_text(driver_log_); }
  // How often the launcher has been asked for `command` so far.
  std::size_t command_count(const std::string& command) const;
  // How many lines of the launcher's trace are `line` so far.
  std::size_t trace_count(const std::string& line) const;
  // The page has started when it has asked for the server connection: by then the router has
  // loaded the home fragment (a script run across that navigation would be cut off).
  bool wait_for_page_start(std::size_t starts = 1);
  // A screenshot of the whole screen into the build's e2e-window/ folder, for a person to look
  // at (the driver's own needs WebKit's compositing mode, which this run turns off for a faster
  // first paint).
  void screenshot(const std::string& name);

  TempDir dir_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;  // ends after the programs that use it
  std::string bus_address_;
  std::unique_ptr<Child> window_manager_;
  std::unique_ptr<Child> driver_;
  std::filesystem::path driver_log_ = dir_ / "driver.log";
  bool driver_ready_ = false;
  // A session bus the test provides for the driver and the launcher (one with a Secret Service
  // on it, say) instead of its own.
  std::optional<std::string> session_bus_;
  int port_ = 0;
};

}  // namespace kavo::testing
