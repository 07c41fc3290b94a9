// The real launcher window under its own Xvfb: it appears as the product sets it, shows the page
// shell, and answers the page through the bridge. WebKitWebDriver drives it (the launcher is a
// test build started with --automation); Xlib looks at the window from outside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "pages/app_info.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (Status, None, Bool, Success) must not reach the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern char** environ;

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kLauncher = KAVO_LAUNCHER_PATH;
const fs::path kArtifacts = KAVO_E2E_ARTIFACTS_DIR;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process in a process group of its own, so ending it also ends what it started (the
// driver's launcher, WebKit's processes, the session bus).
class Child {
 public:
  Child(std::vector<std::string> argv, const Env& env, const fs::path& log,
        const fs::path& cwd = {}, std::optional<int> inherit_fd = std::nullopt) {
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
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (inherit_fd) posix_spawn_file_actions_adddup2(&actions, *inherit_fd, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit code (128 + signal for a signal), or none while it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto end = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        kill(-pid_, SIGKILL);  // whatever it left behind in its group
        return status_;
      }
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0 || status_) return;
    kill(-pid_, SIGTERM);
    if (!wait(5s)) {
      kill(-pid_, SIGKILL);
      wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return read_file(path);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

int free_port() {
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

// What Xlib sees of the launcher's top-level window.
struct SeenWindow {
  bool viewable = false;
  int width = 0;
  int height = 0;
  int depth = 0;
  std::optional<long> motif_decorations;  // from _MOTIF_WM_HINTS, when it says anything
  long icon_width = 0;                    // the first image of _NET_WM_ICON
  long icon_height = 0;
};

// Up to `count` longs of a window property (format 32 comes back as longs).
std::vector<long> long_property(Display* x, Window window, const char* name, long count) {
  std::vector<long> values;
  Atom property = XInternAtom(x, name, True);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (property != None &&
      XGetWindowProperty(x, window, property, 0, count, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const long* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + items);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// Calls `use` with the top-level window titled `title`, if there is one. Without a window
// manager, top-level windows are the root window's children.
bool with_window(const std::string& display, const std::string& title,
                 const std::function<void(Display*, Window)>& use) {
  // A window may go away between listing and asking about it; Xlib's default answer to that
  // error would end the test process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  bool found = false;
  Window root = DefaultRootWindow(x);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) == 0 || name == nullptr) continue;
      found = title == name;
      XFree(name);
      if (found) use(x, children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  XFlush(x);
  XCloseDisplay(x);
  return found;
}

std::optional<SeenWindow> find_window(const std::string& display, const std::string& title) {
  std::optional<SeenWindow> seen;
  with_window(display, title, [&](Display* x, Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, window, &attributes);
    seen = SeenWindow{attributes.map_state == IsViewable, attributes.width, attributes.height,
                      attributes.depth, std::nullopt};
    std::vector<long> hints = long_property(x, window, "_MOTIF_WM_HINTS", 5);
    if (hints.size() >= 3 && (hints[0] & 2) != 0) seen->motif_decorations = hints[2];
    std::vector<long> icon = long_property(x, window, "_NET_WM_ICON", 2);
    if (icon.size() == 2) {
      seen->icon_width = icon[0];
      seen->icon_height = icon[1];
    }
  });
  return seen;
}

bool shown(const std::string& display, const std::string& title) {
  auto seen = find_window(display, title);
  return seen && seen->viewable;
}

// What a window manager sends when the user closes a window (Alt+F4, the frame's close button).
bool ask_to_close(const std::string& display, const std::string& title) {
  return with_window(display, title, [](Display* x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
  });
}

// Its own X server, home and XDG folders: nothing of the machine's user is read or written.
// The server must not reset when its last client leaves: the test's own look-ups connect and
// disconnect while the launcher starts, and a launcher connecting during a reset is refused.
class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kArtifacts);
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
      fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1400x900x24",
                                 "-nolisten", "tcp", "-noreset"},
        Env{}, dir_ / "xvfb.log", fs::path{}, pipe_fds[1]);
    close(pipe_fds[1]);
    ASSERT_TRUE(xvfb_->started()) << "Xvfb did not start";
    std::string number;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    auto end = Clock::now() + 30s;
    while (Clock::now() < end && number.find('\n') == std::string::npos) {
      if (poll(&ready, 1, 200) > 0) {
        char buffer[16];
        ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(pipe_fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << read_text(dir_ / "xvfb.log");
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  Env environment() const {
    return {
        {"DISPLAY", display_},
        {"WAYLAND_DISPLAY", std::nullopt},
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

  // Starts WebKitWebDriver on a session bus of its own; it starts the launcher per session.
  void start_driver() {
    for (int attempt = 0; attempt < 5 && !driver_ready_; ++attempt) {
      port_ = free_port();
      driver_ = std::make_unique<Child>(
          std::vector<std::string>{"dbus-run-session", "--", "WebKitWebDriver",
                                   "--port=" + std::to_string(port_)},
          environment(), driver_log_, dir_.path());
      ASSERT_TRUE(driver_->started());
      driver_ready_ = wait_until(
          [&] {
            httplib::Client client("127.0.0.1", port_);
            auto status = client.Get("/status");
            return status && status->status == 200;
          },
          20s);
      if (!driver_ready_) driver_.reset();
    }
    ASSERT_TRUE(driver_ready_) << read_text(driver_log_);
  }

  Json webdriver(const std::string& method, const std::string& path, const Json& body = {},
                 bool expect_ok = true) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    httplib::Result result = method == "GET" ? client.Get(path)
                             : method == "DELETE"
                                 ? client.Delete(path)
                                 : client.Post(path, body.dump(), "application/json");
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer from the driver";
      return Json();
    }
    Json answer = Json::parse(result->body, nullptr, false);
    if (expect_ok) {
      EXPECT_EQ(result->status, 200)
          << method << " " << path << " " << body.dump().substr(0, 300) << ": " << result->body;
    }
    return answer.is_object() && answer.contains("value") ? answer["value"] : Json();
  }

  std::string new_session() {
    Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", kLauncher.string()}, {"args", Json::array({"--automation"})}}}}}}}};
    Json value = webdriver("POST", "/session", capabilities);
    return value.is_object() && value.contains("sessionId") ? value["sessionId"].get<std::string>()
                                                            : std::string();
  }

  // Runs `body` in the page as an async script: it calls done(value) with its result.
  Json run_async(const std::string& session, const std::string& body) {
    std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    return webdriver("POST", "/session/" + session + "/execute/async",
                     {{"script", script}, {"args", Json::array()}});
  }

  // Asks the page to close the window. The launcher ends at once, so the driver may lose it
  // before the call's answer comes back.
  void close_from_page(const std::string& session) {
    webdriver("POST", "/session/" + session + "/execute/sync",
              {{"script", "window.__KAVO__.window.close(); return 1;"}, {"args", Json::array()}},
              /*expect_ok=*/false);
  }

  // invoke() through the page's bridge: {"ok": value} or {"err": rejection, "type": typeof}.
  Json invoke(const std::string& session, const std::string& call) {
    return run_async(session, "Promise.resolve().then(() => " + call +
                                  ").then((ok) => done({ok}), (err) => done({err, type: typeof "
                                  "err}));");
  }

  std::string launcher_trace() const { return read_text(driver_log_); }

  // The page has started when it has asked for the server connection: by then the router has
  // loaded the home fragment (a script run across that navigation would be cut off).
  bool wait_for_page_start(std::size_t starts = 1) {
    return wait_until(
        [&] {
          std::string trace = launcher_trace();
          std::size_t seen = 0;
          for (std::size_t at = trace.find("kavo-launcher: command check_server_connection");
               at != std::string::npos;
               at = trace.find("kavo-launcher: command check_server_connection", at + 1))
            ++seen;
          return seen >= starts;
        },
        60s);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- driver and launcher output ----\n" << launcher_trace();
  }

  TempDir dir_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> driver_;
  fs::path driver_log_ = dir_ / "driver.log";
  bool driver_ready_ = false;
  int port_ = 0;
};

TEST_F(WindowSmoke, ShowsThePageShellAndAnswersThePageThroughTheBridge) {
  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  const std::string title(pages::kAppName);

  // The window appears (the auto-update switch is off) exactly as set: 1282 x 759, no frame,
  // an RGBA visual for the transparent parts.
  std::optional<SeenWindow> window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = find_window(display_, title);
        return window && window->viewable;
      },
      60s))
      << "the window was not shown\n"
      << launcher_trace();
  EXPECT_EQ(window->width, 1282);
  EXPECT_EQ(window->height, 759);
  EXPECT_EQ(window->depth, 32);
  EXPECT_EQ(window->motif_decorations, 0);
  EXPECT_EQ(window->icon_width, 128);
  EXPECT_EQ(window->icon_height, 128);

  // The page itself called commands through the bridge while it started.
  EXPECT_TRUE(wait_for_page_start()) << launcher_trace();
  EXPECT_NE(launcher_trace().find("kavo-launcher: command get_language_from_config"),
            std::string::npos);
  Json shell = run_async(session,
                         "done({ready: document.readyState, app: !!document.getElementById('app'),"
                         " loading: !!document.getElementById('loading-modal'),"
                         " origin: location.origin, href: location.href});");
  EXPECT_EQ(shell["ready"], "complete");
  EXPECT_EQ(shell["app"], true);
  EXPECT_EQ(shell["loading"], true);
  EXPECT_TRUE(shell["href"].get<std::string>().starts_with("kavo://localhost/index.html"))
      << shell["href"];

  // Answers, rejections as plain strings, and the shell's own functions.
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')"), Json({{"ok", false}}));
  // (The driver hands objects back with their keys reordered: compare by key.)
  Json unknown = invoke(session, "window.__KAVO__.invoke('Is_Debug')");
  EXPECT_EQ(unknown["err"], "command Is_Debug not found");
  EXPECT_EQ(unknown["type"], "string");
  EXPECT_EQ(invoke(session, "window.__KAVO__.app.getName()"), Json({{"ok", title}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.app.getVersion()"),
            Json({{"ok", std::string(pages::kAppVersion)}}));
  Json refused = invoke(session, "window.__KAVO__.shell.open('file:///etc/passwd')");
  EXPECT_EQ(refused["err"], "Not allowed to open this address");
  EXPECT_EQ(refused["type"], "string");

  // The account commands through the bridge: argument errors answer the dispatcher's texts,
  // and a secret argument never reaches the launcher's diagnostics.
  const std::string key = "Key-of-the-window-test";
  Json wrong = invoke(session, "window.__KAVO__.invoke('set_auth_info', {authKey: '" + key +
                                   "', userName: 'bob', userNo: '5', characterCount: '3'})");
  EXPECT_EQ(wrong["err"],
            "invalid args `userNo` for command `set_auth_info`: invalid type: string \"5\", "
            "expected i32");
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('set_auth_info', {authKey: '" + key +
                                "', userName: 'bob', userNo: 2147483647, characterCount: '3'})"),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('has_auth_session')"), Json({{"ok", false}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('handle_logout')"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('handle_logout')"), Json({{"ok", nullptr}}));
  EXPECT_NE(launcher_trace().find("kavo-launcher: command set_auth_info"), std::string::npos);
  EXPECT_EQ(launcher_trace().find(key), std::string::npos);

  // A message that does not come from the injected script is refused.
  EXPECT_EQ(
      invoke(session,
             "window.webkit.messageHandlers.kavo.postMessage(JSON.stringify({token: 'guess',"
             " name: 'is_debug', args: {}}))"),
      Json({{"ok", R"({"err":"Refused: the call does not come from the launcher's page"})"}}));

  // Deeply nested arguments are refused while they are read, whoever sends them, and the
  // launcher goes on answering. (The page's own JSON.stringify gives up long before 100,000
  // levels; a message posted by hand carries them, about 200 KB of brackets.)
  const std::string too_deep =
      "Refused: the bridge message is not JSON: parse error: arrays and objects nested deeper "
      "than 64 levels";
  Json deep = invoke(session,
                     "(() => { let a = []; for (let i = 1; i < 1000; ++i) a = [a];"
                     " return window.__KAVO__.invoke('is_debug', a); })()");
  EXPECT_EQ(deep["err"], too_deep);
  EXPECT_EQ(invoke(session,
                   "window.webkit.messageHandlers.kavo.postMessage('{\"args\":' +"
                   " '['.repeat(100000) + ']'.repeat(100000) + ',\"token\":\"guess\"}')"),
            Json({{"ok", Json({{"err", too_deep}}).dump()}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')"), Json({{"ok", false}}));

  // The policy blocks an inline script without the nonce; a path not in the table is a 404.
  Json blocked = run_async(session,
                           "const s = document.createElement('script');"
                           "s.textContent = 'window.__inlineRan = true';"
                           "document.body.appendChild(s);"
                           "setTimeout(() => done(window.__inlineRan === true), 200);");
  EXPECT_EQ(blocked, false);
  EXPECT_EQ(
      run_async(session, "fetch('/nope.js').then((r) => done(r.status), (e) => done(String(e)));"),
      404);

  // Navigation away from the app's origin is refused: the bridge never reaches another page.
  run_async(session,
            "location.href = 'https://example.invalid/'; setTimeout(() => done(1), 1000);");
  EXPECT_EQ(run_async(session, "done(location.origin + ' ' + typeof window.__KAVO__);"),
            "kavo://localhost object");

  // A screenshot of the whole screen for a person to look at. (The driver's own screenshot
  // needs WebKit's compositing mode, which this run turns off for a faster first paint.)
  Child screen({"import", "-display", display_, "-window", "root",
                (kArtifacts / "window-screen.png").string()},
               Env{}, dir_ / "import.log");
  EXPECT_EQ(screen.wait(30s), 0) << read_text(dir_ / "import.log");

  // Close from the page ends the launcher; the window goes away.
  close_from_page(session);
  EXPECT_TRUE(wait_until(
      [&] {
        auto seen = find_window(display_, title);
        return !seen || !seen->viewable;
      },
      30s));
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, LocalStorageLastsAcrossStarts) {
  start_driver();
  std::string first = new_session();
  ASSERT_FALSE(first.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start(1));
  EXPECT_EQ(run_async(first, "localStorage.setItem('kavo-e2e', 'kept'); done(1);"), 1);
  // Ended the way a player ends it: the page's close.
  close_from_page(first);
  EXPECT_TRUE(wait_until(
      [&] {
        auto seen = find_window(display_, std::string(pages::kAppName));
        return !seen || !seen->viewable;
      },
      30s));
  webdriver("DELETE", "/session/" + first, {}, /*expect_ok=*/false);

  std::string second = new_session();
  ASSERT_FALSE(second.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start(2));
  EXPECT_EQ(run_async(second, "done(localStorage.getItem('kavo-e2e'));"), "kept");
  webdriver("DELETE", "/session/" + second, {}, /*expect_ok=*/false);
  EXPECT_TRUE(fs::exists(dir_ / "data" / std::string(pages::kAppIdentifier)));
}

TEST_F(WindowSmoke, NativeDialogsShowTheTextAsDataAndAnswerWhenClosed) {
  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start());

  // Format directives and markup in a failure text are shown as they stand: read as a format,
  // "%s%n" would crash the launcher.
  run_async(session,
            "window.__KAVO__.dialog.message('50% done %s%n <b>bold</b>', {title: 'Kavo message "
            "test', kind: 'error'}).then((v) => { window.__message = {v}; }, (e) => { "
            "window.__message = {e}; }); done(1);");
  ASSERT_TRUE(wait_until([&] { return shown(display_, "Kavo message test"); }, 30s));
  EXPECT_EQ(run_async(session, "done(window.__message === undefined);"), true)
      << "the promise settles only when the dialog is closed";
  ASSERT_TRUE(ask_to_close(display_, "Kavo message test"));
  EXPECT_TRUE(wait_until([&] { return !shown(display_, "Kavo message test"); }, 30s));
  EXPECT_TRUE(wait_until(
      [&] {
        return run_async(session, "done(window.__message || null);") == Json({{"v", nullptr}});
      },
      30s));

  // The folder picker: cancelled, it answers null.
  run_async(session,
            "window.__KAVO__.dialog.open({directory: true, title: 'Kavo folder test', "
            "defaultPath: '/'}).then((v) => { window.__folder = {v}; }, (e) => { window.__folder "
            "= {e}; }); done(1);");
  ASSERT_TRUE(wait_until([&] { return shown(display_, "Kavo folder test"); }, 30s));
  ASSERT_TRUE(ask_to_close(display_, "Kavo folder test"));
  EXPECT_TRUE(wait_until(
      [&] {
        return run_async(session, "done(window.__folder || null);") == Json({{"v", nullptr}});
      },
      30s));
  Json files = invoke(session, "window.__KAVO__.dialog.open({directory: false})");
  EXPECT_EQ(files["err"], "Only the choice of one folder is offered");

  // The launcher lived through all of it.
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')")["ok"], false);
  close_from_page(session);
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, LinksLeaveForTheDefaultBrowserOnlyWhenTheOpenRuleAllows) {
  // A stand-in for the user's browser: the desktop's default handler for web addresses, which
  // writes down what it was asked to open.
  const fs::path opened = dir_ / "opened.log";
  const fs::path browser = dir_ / "fake-browser";
  write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(dir_ / "data" / "applications");
  write_file(dir_ / "data" / "applications" / "fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(dir_ / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
             "x-scheme-handler/http=fake-browser.desktop\n");

  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start());

  // Through the shell's open function.
  EXPECT_EQ(invoke(session, "window.__KAVO__.shell.open('https://forum.example/t?a=1&b=$(x)')"),
            Json({{"ok", nullptr}}));
  Json refused = invoke(session, "window.__KAVO__.shell.open('https://a')");
  EXPECT_EQ(refused["err"], "Not allowed to open this address");

  // Through a link that opens a new window, clicked for real: it leaves for the browser; the
  // view neither navigates nor opens a window of its own.
  auto click_link = [&](const std::string& id, const std::string& href) {
    run_async(session, "const a = document.createElement('a'); a.id = '" + id + "'; a.href = '" +
                           href +
                           "'; a.target = '_blank'; a.textContent = 'link';"
                           "a.style.position = 'fixed'; a.style.left = '640px'; a.style.top = "
                           "'300px'; a.style.zIndex = '2147483647'; a.style.padding = '20px';"
                           "a.style.background = '#fff'; document.body.appendChild(a); done(1);");
    Json element = webdriver("POST", "/session/" + session + "/element",
                             {{"using", "css selector"}, {"value", "#" + id}});
    ASSERT_TRUE(element.is_object() && !element.empty()) << element;
    std::string element_id = element.begin().value().get<std::string>();
    webdriver("POST", "/session/" + session + "/element/" + element_id + "/click", Json::object());
  };
  click_link("allowed", "https://news.example/item/7");
  click_link("refused", "https://a");
  EXPECT_TRUE(wait_until(
      [&] {
        std::string log = read_text(opened);
        return log.find("https://news.example/item/7") != std::string::npos;
      },
      30s))
      << read_text(opened);
  std::string log = read_text(opened);
  EXPECT_NE(log.find("https://forum.example/t?a=1&b=$(x)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("https://a\n"), std::string::npos) << log;
  EXPECT_EQ(run_async(session, "done(location.origin);"), "kavo://localhost");
  close_from_page(session);
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, ClosingTheWindowEndsTheProcessWithCodeZero) {
  Child launcher({kLauncher.string()}, environment(), dir_ / "launcher.log", dir_.path());
  ASSERT_TRUE(launcher.started());
  const std::string title(pages::kAppName);
  ASSERT_TRUE(wait_until(
      [&] {
        auto seen = find_window(display_, title);
        return seen && seen->viewable;
      },
      60s))
      << read_text(dir_ / "launcher.log");

  ASSERT_TRUE(ask_to_close(display_, title));
  EXPECT_EQ(launcher.wait(30s), 0) << read_text(dir_ / "launcher.log");
}

TEST_F(WindowSmoke, WithTheAutoUpdateSwitchOnAFailedCheckStillShowsTheWindow) {
  // No update service is reachable from here: the check fails and the window must appear.
  Env env = environment();
  env.emplace_back("KAVO_QMO_LAUNCHER_AUTO_UPDATE", "true");
  Child launcher({kLauncher.string()}, env, dir_ / "launcher.log", dir_.path());
  ASSERT_TRUE(launcher.started());
  EXPECT_TRUE(wait_until([&] { return shown(display_, std::string(pages::kAppName)); }, 90s))
      << read_text(dir_ / "launcher.log");
  ASSERT_TRUE(ask_to_close(display_, std::string(pages::kAppName)));
  EXPECT_EQ(launcher.wait(30s), 0);
}

TEST(WindowStart, WithoutADisplayItEndsWithAFatalMessage) {
  TempDir dir;
  Child launcher({kLauncher.string()},
                 Env{{"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"HOME", (dir / "home").string()},
                     {"XDG_DATA_HOME", (dir / "data").string()},
                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                     {"XDG_CACHE_HOME", (dir / "cache").string()}},
                 dir / "launcher.log", dir.path());
  ASSERT_TRUE(launcher.started());
  std::optional<int> code = launcher.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_text(dir / "launcher.log").find("The launcher cannot run: no display"),
            std::string::npos)
      << read_text(dir / "launcher.log");
}

}  // namespace
}  // namespace kavo::testing
