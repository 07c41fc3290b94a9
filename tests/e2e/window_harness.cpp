/*
 * Runs the launcher tests' desktop: SetUp starts Xvfb, reads its display number back through a
 * pipe, then starts openbox and waits until the window manager announces itself, and environment()
 * gives every later child that display and private home and XDG folders. start_driver then runs
 * WebKitWebDriver on a free loopback port, and webdriver, run_async, invoke and close_from_page
 * speak its HTTP protocol to the launcher page, while wait_for_page_start reads the launcher's
 * trace. Each window look-up opens its own short Connection and searches the whole window tree by
 * title, and Pointer holds a separate XTest connection for faked input.
 */
#include "e2e/window_harness.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

// Last: Xlib's macros (Status, None, Bool, Success) must not reach the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

extern char** environ;

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLauncher = KAVO_LAUNCHER_PATH;

// EWMH: the size and position a task bar asks for, and the pointer-driven resize from the
// bottom-right corner.
constexpr long kGravityFlags = (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11);  // x y w h
// EWMH values: StaticGravity makes a requested x and y place the client area rather than the
// frame, and the pager source marks a request as coming from a user tool.
constexpr long kStaticGravity = 10;
constexpr long kSizeBottomRight = 4;
constexpr long kSourcePager = 2;

// An X connection for one look-up. A window may go away between listing and asking about it;
// Xlib's default answer to that error would end the test process.
class Connection {
 public:
  explicit Connection(const std::string& display) {
    // The handler is process-wide and stays in place after this Connection closes, so X errors on
    // every display in the process, Pointer's included, are ignored from then on.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Null when the display can't be opened; get() then answers null and callers stop there.
    x_ = XOpenDisplay(display.c_str());
  }
  ~Connection() {
    if (x_ == nullptr) return;
    XFlush(x_);
    XCloseDisplay(x_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return x_; }
  Atom atom(const char* name) const { return XInternAtom(x_, name, False); }

 private:
  Display* x_;
};

// Up to `count` items of a window property of format 32 (which Xlib hands out as longs).
std::vector<long> long_property(Display* x, Window window, const char* name, long count) {
  std::vector<long> values;
  // Only-if-exists: an atom no client ever interned can't name a property, so the window is not
  // asked at all and the result is empty.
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
    // Format-32 data arrives as an array of C long even where long is 64 bits wide, so it is read
    // as longs, not 32-bit integers.
    const long* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + items);
  }
  // Freed whether or not the format matched, since Xlib may return data of another format.
  if (data != nullptr) XFree(data);
  return values;
}

std::vector<std::string> atom_names(Display* x, Window window, const char* name) {
  std::vector<std::string> names;
  // At most 64 atoms are read; atoms whose names can't be fetched are skipped rather than stopping
  // the list.
  for (long atom : long_property(x, window, name, 64)) {
    char* text = XGetAtomName(x, static_cast<Atom>(atom));
    if (text == nullptr) continue;
    names.emplace_back(text);
    XFree(text);
  }
  return names;
}

// The top-level window titled `title`, wherever a window manager put it (it reparents
// top-level windows into frames of its own).
std::optional<Window> find_titled(Display* x, Window parent, const std::string& title) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(x, parent, &root, &up, &children, &count) == 0) return found;
  // Depth-first in the order XQueryTree lists children: each child's own name is tried before its
  // subtree, and the first match ends the search, so a frame window and the client it holds are
  // both covered.
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_titled(x, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Calls `use` with the top-level window titled `title`, if there is one.
bool with_window(const std::string& display, const std::string& title,
                 const std::function<void(const Connection&, Window)>& use) {
  // The window is used only while this connection is open, so `use` must not keep the Window
  // beyond its call.
  Connection x(display);
  if (x.get() == nullptr) return false;
  std::optional<Window> window = find_titled(x.get(), DefaultRootWindow(x.get()), title);
  if (window) use(x, *window);
  // False both when the display can't be opened and when no window has the title; `use` runs only
  // on true.
  return window.has_value();
}

bool send_to_root(const std::string& display, const std::string& title, const char* message,
                  std::vector<long> data) {
  return with_window(display, title, [&](const Connection& x, Window window) {
    // Zero-initialised, so data fields past those supplied stay 0.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom(message);
    event.xclient.format = 32;
    // A client message carries five longs: extra values are dropped, missing ones stay 0.
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 5), event.xclient.data.l);
    // EWMH requests go to the root with the substructure masks so the window manager receives
    // them; the target travels in event.xclient.window.
    XSendEvent(x.get(), DefaultRootWindow(x.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  });
}

void look_at(Display* x, Window window, SeenWindow& seen) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, window, &attributes);
  seen.viewable = attributes.map_state == IsViewable;
  seen.width = attributes.width;
  seen.height = attributes.height;
  seen.depth = attributes.depth;
  Window child = 0;
  // The client area's origin in root coordinates, not the frame's.
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &seen.x, &seen.y, &child);

  std::vector<long> hints = long_property(x, window, "_MOTIF_WM_HINTS", 5);
  // Bit 2 of the flags says the decorations field, the third long, is set.
  if (hints.size() >= 3 && (hints[0] & 2) != 0) seen.motif_decorations = hints[2];
  std::vector<long> icon = long_property(x, window, "_NET_WM_ICON", 2);
  // The first two longs of _NET_WM_ICON are the width and height of the first icon.
  if (icon.size() == 2) {
    seen.icon_width = icon[0];
    seen.icon_height = icon[1];
  }
  std::vector<long> state = long_property(x, window, "WM_STATE", 1);
  if (!state.empty()) seen.wm_state = state[0];
  seen.frame_extents = long_property(x, window, "_NET_FRAME_EXTENTS", 4);
  seen.states = atom_names(x, window, "_NET_WM_STATE");
  seen.allowed_actions = atom_names(x, window, "_NET_WM_ALLOWED_ACTIONS");

  XSizeHints size{};
  long supplied = 0;
  if (XGetWMNormalHints(x, window, &size, &supplied) != 0) {
    if ((size.flags & PMinSize) != 0) seen.min_size = {size.min_width, size.min_height};
    if ((size.flags & PMaxSize) != 0) seen.max_size = {size.max_width, size.max_height};
  }

  Window root = 0;
  Window frame = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The parent, when it isn't the root, is taken as the frame, so frame_width and frame_height
  // include the window manager's decorations.
  if (XQueryTree(x, window, &root, &frame, &children, &count) != 0 && frame != root) {
    XWindowAttributes framed{};
    XGetWindowAttributes(x, frame, &framed);
    seen.frame_width = framed.width;
    seen.frame_height = framed.height;
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

// ---- processes and waits ------------------------------------------------------------------

Child::Child(std::vector<std::string> argv, const Env& env, const fs::path& log,
             const fs::path& cwd, std::optional<int> inherit_fd) {
  // Environment is inherited except for names listed in `env`; listed names with a value are added
  // and those with nullopt are dropped, so {"WAYLAND_DISPLAY", nullopt} removes it.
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
  // These pointers point into argv and vars, which must outlive the posix_spawnp call below.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null; stdout is appended to the log and stderr joins it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // dup2 clears close-on-exec on fd 3, so the child gets the descriptor as fd 3 (Xvfb's -displayfd
  // 3) while the O_CLOEXEC original is not passed on.
  if (inherit_fd) posix_spawn_file_actions_adddup2(&actions, *inherit_fd, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group with its own pid, so kill(-pid_) reaches it
  // and everything it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // pid_ of -1 makes wait() answer nullopt at once and stop() do nothing.
  if (rc != 0) pid_ = -1;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // The status is cached once reaped, since the pid can't be waited for twice.
  if (status_) return status_;
  auto end = Clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code, or 128 plus the signal: a SIGKILL end gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      kill(-pid_, SIGKILL);  // whatever it left behind in its group
      return status_;
    }
    // nullopt on timeout; the process is left running.
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void Child::stop() {
  if (pid_ <= 0 || status_) return;
  // SIGTERM to the whole group first, then SIGKILL if it hasn't ended within 5 s.
  kill(-pid_, SIGTERM);
  if (!wait(5s)) {
    kill(-pid_, SIGKILL);
    wait(5s);
  }
}

std::string read_text(const fs::path& path) {
  std::error_code ec;
  // Missing files give an empty string, so a log not yet written can be shown in a failure
  // message.
  if (!fs::exists(path, ec)) return {};
  return read_file(path);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  // Polls every 100 ms.
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a zero timeout still checks once.
  return ready();
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free loopback port; the socket is closed before the port is
  // used, so start_driver tries again on a new port when the driver never answers.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// ---- windows ------------------------------------------------------------------------------

bool SeenWindow::has_state(std::string_view name) const {
  return std::find(states.begin(), states.end(), name) != states.end();
}

bool SeenWindow::allows(std::string_view action) const {
  return std::find(allowed_actions.begin(), allowed_actions.end(), action) != allowed_actions.end();
}

std::optional<SeenWindow> find_window(const std::string& display, const std::string& title) {
  std::optional<SeenWindow> seen;
  with_window(display, title, [&](const Connection& x, Window window) {
    // Set only when a window was found; otherwise nullopt.
    seen.emplace();
    look_at(x.get(), window, *seen);
  });
  return seen;
}

bool shown(const std::string& display, const std::string& title) {
  auto seen = find_window(display, title);
  return seen && seen->viewable;
}

bool ask_to_close(const std::string& display, const std::string& title) {
  return with_window(display, title, [](const Connection& x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    // The same WM_DELETE_WINDOW request a close button sends through the window manager, delivered
    // straight to the window with no event mask so it reaches the client that made it.
    event.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.get(), window, False, NoEventMask, &event);
  });
}

bool activate_window(const std::string& display, const std::string& title) {
  // Data: pager source, no timestamp, and 0 for the requester's own active window.
  return send_to_root(display, title, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0});
}

bool request_geometry(const std::string& display, const std::string& title, int x, int y, int width,
                      int height) {
  // The first long packs the gravity in its low byte, flags saying x, y, width and height are all
  // given, and the source in bits 12 and 13.
  return send_to_root(display, title, "_NET_MOVERESIZE_WINDOW",
                      {kGravityFlags | kStaticGravity | (kSourcePager << 12), x, y, width, height});
}

bool request_border_resize(const std::string& display, const std::string& title, int x_root,
                           int y_root) {
  // Pointer position in root coordinates, resize direction, the button held and the source; the
  // manager then resizes as the pointer moves with button 1 down.
  return send_to_root(display, title, "_NET_WM_MOVERESIZE",
                      {x_root, y_root, kSizeBottomRight, Button1, kSourcePager});
}

bool window_manager_running(const std::string& display) {
  Connection x(display);
  if (x.get() == nullptr) return false;
  std::vector<long> check =
      long_property(x.get(), DefaultRootWindow(x.get()), "_NET_SUPPORTING_WM_CHECK", 1);
  if (check.empty()) return false;
  // The check window names itself: a stale property of a manager that has gone names none.
  std::vector<long> self =
      long_property(x.get(), static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", 1);
  return !self.empty() && self[0] == check[0];
}

// ---- the pointer --------------------------------------------------------------------------

Pointer::Pointer(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (x_ != nullptr && !XTestQueryExtension(x_, &event, &error, &major, &minor)) {
    XCloseDisplay(x_);
    x_ = nullptr;
  }
}

Pointer::~Pointer() {
  if (x_ != nullptr) XCloseDisplay(x_);
}

void Pointer::move_to(int x, int y) {
  // Screen -1 means the pointer's current screen; CurrentTime sends the event with no delay.
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  // Flushed at once so the event reaches the server before the caller goes on to look at the
  // window.
  XFlush(x_);
}

void Pointer::press() {
  XTestFakeButtonEvent(x_, Button1, True, CurrentTime);
  XFlush(x_);
}

void Pointer::release() {
  XTestFakeButtonEvent(x_, Button1, False, CurrentTime);
  XFlush(x_);
}

// ---- the fixture --------------------------------------------------------------------------

void LauncherWindowTest::SetUp() {
  for (const char* sub : {"home", "data", "config", "cache", "runtime"})
    fs::create_directories(dir_ / sub);
  // XDG requires the runtime folder to be the owner's alone; replace sets exactly 0700.
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of later children; Xvfb gets the write end only through the fd-3
  // dup.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // Room around the 1282 x 759 window to move it without touching the screen's edges.
  xvfb_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24",
                               "-nolisten", "tcp", "-noreset"},
      Env{}, dir_ / "xvfb.log", fs::path{}, pipe_fds[1]);
  // With the parent's write end closed, read returns 0 if Xvfb exits without writing, and the loop
  // ends.
  close(pipe_fds[1]);
  ASSERT_TRUE(xvfb_->started()) << "Xvfb did not start";
  std::string number;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  auto end = Clock::now() + 30s;
  // Xvfb writes its display number followed by a newline; e.g. "1\n" gives the display ":1".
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

  // The launcher's windows must find the manager in place, as on a desktop.
  window_manager_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                            environment(), dir_ / "openbox.log", dir_.path());
  ASSERT_TRUE(window_manager_->started()) << "openbox did not start";
  ASSERT_TRUE(wait_until([&] { return window_manager_running(display_); }, 60s))
      << read_text(dir_ / "openbox.log");
}

void LauncherWindowTest::TearDown() {
  // The driver and launcher output is printed only for failed tests.
  if (HasFailure()) std::cerr << "---- driver and launcher output ----\n" << launcher_trace();
}

Env LauncherWindowTest::environment() const {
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

void LauncherWindowTest::start_driver() {
  // Up to five tries, each on a new port; once the driver is ready, further calls do nothing.
  for (int attempt = 0; attempt < 5 && !driver_ready_; ++attempt) {
    port_ = free_port();
    // dbus-run-session gives the driver and the launcher it starts a private session bus.
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-run-session", "--", "WebKitWebDriver",
                                 "--port=" + std::to_string(port_)},
        environment(), driver_log_, dir_.path());
    ASSERT_TRUE(driver_->started());
    driver_ready_ = wait_until(
        [&] {
          // A fresh client per poll; a driver still starting gives no answer and the poll just
          // repeats.
          httplib::Client client("127.0.0.1", port_);
          auto status = client.Get("/status");
          return status && status->status == 200;
        },
        20s);
    // Before another port is tried, the Child for this driver is dropped.
    if (!driver_ready_) driver_.reset();
  }
  ASSERT_TRUE(driver_ready_) << read_text(driver_log_);
}

Json LauncherWindowTest::webdriver(const std::string& method, const std::string& path,
                                   const Json& body, bool expect_ok) {
  httplib::Client client("127.0.0.1", port_);
  // Async scripts wait for the page's answer, so reads may take up to two minutes.
  client.set_read_timeout(120, 0);
  // Any method other than GET and DELETE is sent as a POST carrying the JSON body.
  httplib::Result result = method == "GET" ? client.Get(path)
                           : method == "DELETE"
                               ? client.Delete(path)
                               : client.Post(path, body.dump(), "application/json");
  if (!result) {
    ADD_FAILURE() << method << " " << path << ": no answer from the driver";
    return Json();
  }
  // Parsed without exceptions: a body that isn't JSON gives a discarded value, and null is
  // answered.
  Json answer = Json::parse(result->body, nullptr, false);
  if (expect_ok) {
    EXPECT_EQ(result->status, 200)
        << method << " " << path << " " << body.dump().substr(0, 300) << ": " << result->body;
  }
  return answer.is_object() && answer.contains("value") ? answer["value"] : Json();
}

std::string LauncherWindowTest::new_session() {
  Json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions",
           {{"binary", kLauncher.string()}, {"args", Json::array({"--automation"})}}}}}}}};
  Json value = webdriver("POST", "/session", capabilities);
  // An empty id when the driver refused the session.
  return value.is_object() && value.contains("sessionId") ? value["sessionId"].get<std::string>()
                                                          : std::string();
}

Json LauncherWindowTest::run_async(const std::string& session, const std::string& body) {
  // WebDriver's async execute passes its callback as the last argument; the script names it done,
  // and whatever it passes to done is the answer.
  std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  return webdriver("POST", "/session/" + session + "/execute/async",
                   {{"script", script}, {"args", Json::array()}});
}

void LauncherWindowTest::close_from_page(const std::string& session) {
  webdriver("POST", "/session/" + session + "/execute/sync",
            {{"script", "window.__KAVO__.window.close(); return 1;"}, {"args", Json::array()}},
            /*expect_ok=*/false);
}

Json LauncherWindowTest::invoke(const std::string& session, const std::string& call) {
  // The call runs inside a then, so a synchronous throw is caught as well as a rejection:
  // Promise.reject('x') answers {err: 'x', type: 'string'}.
  return run_async(session, "Promise.resolve().then(() => " + call +
                                ").then((ok) => done({ok}), (err) => done({err, type: typeof "
                                "err}));");
}

bool LauncherWindowTest::wait_for_page_start(std::size_t starts) {
  return wait_until(
      [&] {
        std::string trace = launcher_trace();
        std::size_t seen = 0;
        // Each search starts one past the last match, counting every occurrence; starts = 2 waits
        // for the second.
        for (std::size_t at = trace.find("kavo-launcher: command check_server_connection");
             at != std::string::npos;
             at = trace.find("kavo-launcher: command check_server_connection", at + 1))
          ++seen;
        return seen >= starts;
      },
      60s);
}

}  // namespace kavo::testing
