/*
 * Runs the parts of a window test as child processes and waits on them. Child spawns each program
 * in a process group of its own, writes its output to a log, and reaps, ends or kills the whole
 * group. start_and_read_line reads the one line a program reports on descriptor 3. SetUp starts
 * Xvfb, then a session bus, then openbox, and each later program gets the earlier ones' addresses
 * through environment(). start_driver then starts WebKitWebDriver on a free port; the other
 * methods talk to it over HTTP and count lines in its log, and every wait polls until a Bound
 * stretched by the wait scale.
 */
#include "e2e/support/window_harness.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "support/session_bus.h"
#include "support/wait_scale.h"

// The harness's own variables, copied into each child except the ones a test sets or removes.
extern char** environ;

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often the harness looks, and how long a child asked to end may take before it is killed
// (stretched by the wait scale). The bounds against a hang are the Bound values.
struct HarnessTimes {
  std::chrono::milliseconds child_poll = 20ms;
  // The pause between two calls of a wait_until condition.
  std::chrono::milliseconds state_poll = 100ms;
  // The poll timeout while a child's first line is read; the start bound is checked again after
  // each timeout.
  std::chrono::milliseconds display_poll = 200ms;
  // How long stop() gives a group after SIGTERM before it sends SIGKILL, before scaling.
  std::chrono::seconds child_stop = 5s;
  // A driver that could not take its port ends; another port is tried.
  int driver_attempts = 5;
};
constexpr HarnessTimes kTimes;

}  // namespace

// ---- processes and waits ------------------------------------------------------------------

std::chrono::milliseconds bound_time(Bound bound) {
  switch (bound) {
    case Bound::step:
      return scaled(120s);
    case Bound::start:
      return scaled(180s);
    case Bound::flow:
      return scaled(300s);
  }
  // Reached only by a value outside the three enumerators, which gets the longest bound.
  return scaled(300s);
}

Child::Child(std::vector<std::string> argv, const Env& env, const fs::path& log,
             const fs::path& cwd, std::optional<int> inherit_fd) {
  // Kept as name=value strings: an inherited variable is dropped when `env` names it, whether
  // `env` sets it or removes it. With WAYLAND_DISPLAY mapped to none, the inherited one is dropped
  // and nothing is added back.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& [key, value] : env) replaced = replaced || key == name;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [key, value] : env) {
    if (value) vars.push_back(key + "=" + *value);
  }
  // argv and vars own the strings, and they outlive posix_spawnp, which takes pointers into them;
  // both arrays end with the null entry exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin reads /dev/null, stdout appends to the log (created 0644 when absent), and
  // stderr shares stdout.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The copy that dup2 makes on descriptor 3 has no close-on-exec flag, so the child keeps the
  // pipe's write end even though the pipe was made O_CLOEXEC.
  if (inherit_fd) posix_spawn_file_actions_adddup2(&actions, *inherit_fd, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid; kill(-pid_) in wait_within and stop
  // reaches that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn pid_ is -1, so started() is false and every wait answers none at once.
  if (rc != 0) pid_ = -1;
}

std::optional<int> Child::wait(Bound bound) {
  return wait_within(bound_time(bound));
}

std::optional<int> Child::ended() {
  return wait_within(0ms);
}

std::optional<int> Child::wait_within(std::chrono::milliseconds limit) {
  // Once reaped, the status is kept and answered again without another waitpid.
  if (status_) return status_;
  auto end = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    // WNOHANG makes each call one look; with a limit of 0 ms (ended()), a single look is made
    // before none is answered.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      kill(-pid_, SIGKILL);  // whatever it left behind in its group
      return status_;
    }
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(kTimes.child_poll);
  }
  return std::nullopt;
}

void Child::stop() {
  // Nothing to do when the child never started or has already been reaped.
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGTERM);
  if (!wait_within(scaled(kTimes.child_stop))) {
    kill(-pid_, SIGKILL);
    // After SIGKILL the child is waited on again so that it is reaped and its status kept.
    wait(Bound::step);
  }
}

std::string read_text(const fs::path& path) {
  // Opened once: a file that goes away between a look and the read (a log not yet written, a
  // process of /proc that ended) reads as empty, never as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_until(const std::function<bool()>& ready, Bound bound) {
  auto end = Clock::now() + bound_time(bound);
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(kTimes.state_poll);
  }
  // One last look after the bound, so a state reached during the final sleep still counts.
  return ready();
}

std::optional<std::string> start_and_read_line(std::unique_ptr<Child>& child,
                                               std::vector<std::string> argv, const Env& env,
                                               const fs::path& log) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  child = std::make_unique<Child>(std::move(argv), env, log, fs::path{}, pipe_fds[1]);
  // Closing the harness's copy of the write end means read answers 0 once no process holds it
  // open, instead of blocking.
  close(pipe_fds[1]);
  std::string text;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  auto end = Clock::now() + bound_time(Bound::start);
  // A failed spawn skips the loop. A child that closes the pipe ends the loop through the read of
  // 0 below.
  while (child->started() && Clock::now() < end && text.find('\n') == std::string::npos) {
    if (poll(&ready, 1, static_cast<int>(kTimes.display_poll.count())) > 0) {
      char buffer[256];
      ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(pipe_fds[0]);
  // Text with no newline answers none, for example "12" from a child that ended mid-line. For
  // "12\nrest" the answer is "12".
  if (text.find('\n') == std::string::npos) return std::nullopt;
  return text.substr(0, text.find('\n'));
}

int free_port() {
  // Binding to port 0 of the zeroed address lets the kernel pick an unused port, which is read
  // back before the socket is closed. The port is only known to be free at that moment, and
  // start_driver tries another one when the driver cannot take it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// ---- the fixture --------------------------------------------------------------------------

void WindowTest::SetUp() {
  for (const char* sub : {"home", "data", "config", "cache", "runtime"})
    fs::create_directories(dir_ / sub);
  // Mode 0700, which the XDG base directory rules require for XDG_RUNTIME_DIR.
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // Room around the 1282 x 759 window to move it without touching the screen's edges.
  std::optional<std::string> number = start_and_read_line(
      xvfb_,
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"},
      Env{}, dir_ / "xvfb.log");
  // A failed assertion in SetUp ends SetUp, and gtest skips the test body. The failure message
  // shows Xvfb's log.
  ASSERT_TRUE(number) << read_text(dir_ / "xvfb.log");
  // A line of "99" gives the display ":99".
  display_ = ":" + *number;

  // Every program of the test gets this bus: one started without a bus address would start one
  // through the X server, which outlives the test. Its socket is made in the test's folder.
  write_session_bus_config(dir_ / "bus.conf", dir_ / "bus", BusServices::Standard);
  // Started after display_ is set, because environment() passes DISPLAY; dbus-daemon prints its
  // address on descriptor 3.
  std::optional<std::string> address =
      start_and_read_line(bus_,
                          {"dbus-daemon", "--nofork",
                           "--config-file=" + (dir_ / "bus.conf").string(), "--print-address=3"},
                          environment(), dir_ / "bus.log");
  ASSERT_TRUE(address) << read_text(dir_ / "bus.log");
  // Every later environment() passes this address unless the test has set session_bus_.
  bus_address_ = *address;

  // The launcher's windows must find the manager in place, as on a desktop.
  window_manager_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                            environment(), dir_ / "openbox.log", dir_.path());
  ASSERT_TRUE(window_manager_->started()) << "openbox did not start";
  // A started process is not enough: the wait goes on until openbox's EWMH check window is in
  // place on the display.
  ASSERT_TRUE(wait_until([&] { return window_manager_running(display_); }, Bound::start))
      << read_text(dir_ / "openbox.log");
}

void WindowTest::TearDown() {
  // The driver's log also holds the launcher's output, so a failing test shows both.
  if (HasFailure()) std::cerr << "---- driver and launcher output ----\n" << launcher_trace();
}

Env WindowTest::environment() const {
  // An entry of none removes the inherited variable (see Child), so no Wayland display and no
  // auto-update setting of the machine reach the children.
  return {
      {"DISPLAY", display_},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", session_bus_.value_or(bus_address_)},
      {"HOME", (dir_ / "home").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"KAVO_QMO_LAUNCHER_AUTO_UPDATE", std::nullopt},
      // A root container has no user namespaces for WebKit's sandbox, and no GPU.
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" + (dir_ / "ubsan.supp").string()},
  };
}

void WindowTest::start_driver() {
  // Tries up to five ports and stops at the first driver that answers.
  for (int attempt = 0; attempt < kTimes.driver_attempts && !driver_ready_; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv{"WebKitWebDriver", "--port=" + std::to_string(port_)};
    driver_ = std::make_unique<Child>(argv, environment(), driver_log_, dir_.path());
    // A failure here returns from start_driver with driver_ready_ still false.
    ASSERT_TRUE(driver_->started());
    bool gave_up = false;
    // The probe holds on a 200 from /status, or when the driver has ended without answering. The
    // && !gave_up turns the second case into a failed attempt at once, so a dead driver does not
    // hold the test for the whole start bound.
    driver_ready_ = wait_until(
                        [&] {
                          httplib::Client client("127.0.0.1", port_);
                          auto status = client.Get("/status");
                          gave_up = !status && driver_->ended().has_value();
                          return gave_up || (status && status->status == 200);
                        },
                        Bound::start) &&
                    !gave_up;
    // The failed attempt's driver and its group are stopped before the next port is tried.
    if (!driver_ready_) driver_.reset();
  }
  ASSERT_TRUE(driver_ready_) << read_text(driver_log_);
}

Json WindowTest::webdriver(const std::string& method, const std::string& path, const Json& body,
                           bool expect_ok) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(bound_time(Bound::flow));
  // Any method other than GET or DELETE is sent as a POST, with `body` as JSON.
  httplib::Result result = method == "GET" ? client.Get(path)
                           : method == "DELETE"
                               ? client.Delete(path)
                               : client.Post(path, body.dump(), "application/json");
  if (!result) {
    ADD_FAILURE() << method << " " << path << ": no answer from the driver";
    return Json();
  }
  // Parsed without exceptions: a body that is not JSON gives a discarded value, which is no
  // object, so the answer below is null.
  Json answer = Json::parse(result->body, nullptr, false);
  if (expect_ok) {
    EXPECT_EQ(result->status, 200)
        << method << " " << path << " " << body.dump().substr(0, 300) << ": " << result->body;
  }
  // An error's value ({"error", "message"}) is no answer: a caller reading it as one would
  // index keys it does not have.
  if (result->status != 200) return Json();
  // A 200 whose body has no "value" also answers null.
  return answer.is_object() && answer.contains("value") ? answer["value"] : Json();
}

std::string WindowTest::new_session(const std::vector<std::string>& args,
                                    const fs::path& launcher) {
  Json arguments = Json::array({"--automation"});
  for (const std::string& arg : args) arguments.push_back(arg);
  // The W3C form {capabilities: {alwaysMatch: ...}}, with WebKitGTK's browser options naming the
  // launcher binary and its arguments.
  Json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", launcher.string()}, {"args", arguments}}}}}}}};
  Json value = webdriver("POST", "/session", capabilities);
  // An empty string when the driver answered an error or gave no session id.
  return value.is_object() && value.contains("sessionId") ? value["sessionId"].get<std::string>()
                                                          : std::string();
}

Json WindowTest::run_async(const std::string& session, const std::string& body) {
  // WebDriver's async execute passes a callback as the last argument. Naming it done lets `body`
  // finish with done(value); for example, "done(1 + 1);" answers 2.
  std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  return webdriver("POST", "/session/" + session + "/execute/async",
                   {{"script", script}, {"args", Json::array()}});
}

void WindowTest::close_from_page(const std::string& session) {
  webdriver("POST", "/session/" + session + "/execute/sync",
            {{"script", "window.__KAVO__.window.close(); return 1;"}, {"args", Json::array()}},
            /*expect_ok=*/false);
}

Json WindowTest::invoke(const std::string& session, const std::string& call) {
  // The call runs inside then(), so a synchronous throw also becomes a rejection. A call that
  // yields 5 gives {"ok": 5}, and one that throws an Error gives "type": "object".
  return run_async(session, "Promise.resolve().then(() => " + call +
                                ").then((ok) => done({ok}), (err) => done({err, type: typeof "
                                "err}));");
}

std::size_t WindowTest::command_count(const std::string& command) const {
  // Whole lines only (see trace_count), so "check" counts no lines of "check_server_connection".
  return trace_count("kavo-launcher: command " + command);
}

std::size_t WindowTest::trace_count(const std::string& line) const {
  const std::string whole = line + "\n";
  std::string trace = launcher_trace();
  std::size_t seen = 0;
  // Each search starts one past the last match, so each occurrence is counted once. The whole log
  // is read again on every call.
  for (std::size_t at = trace.find(whole); at != std::string::npos; at = trace.find(whole, at + 1))
    ++seen;
  return seen;
}

bool WindowTest::wait_for_page_start(std::size_t starts) {
  // Earlier starts stay in the log, so after one reload a test waits for 2.
  return wait_until([&] { return command_count("check_server_connection") >= starts; },
                    Bound::start);
}

void WindowTest::screenshot(const std::string& name) {
  const fs::path folder = KAVO_E2E_ARTIFACTS_DIR;
  fs::create_directories(folder);
  // ImageMagick's import grabs the root window of the test's display; with Env{} the child keeps
  // the harness's own variables, and -display names the server.
  Child screen({"import", "-display", display_, "-window", "root", (folder / name).string()}, Env{},
               dir_ / "import.log");
  // If import still runs after the step bound, the Child's destructor stops it.
  EXPECT_EQ(screen.wait(Bound::step), 0) << read_text(dir_ / "import.log");
}

}  // namespace kavo::testing
