#pragma once

// The real launcher window under an X server of its own, with a real window manager (openbox,
// which honours EWMH): the child processes, waits for states, what the X server and the window
// manager say of a window, a pointer driven through XTest, and WebKitWebDriver, which drives the
// launcher (a test build started with --automation).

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
#include "support/temp_dir.h"

struct _XDisplay;  // Xlib's Display, kept out of the tests' headers

namespace kavo::testing {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process in a process group of its own, so ending it also ends what it started (the
// driver's launcher, WebKit's processes, the session bus).
class Child {
 public:
  Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& log,
        const std::filesystem::path& cwd = {}, std::optional<int> inherit_fd = std::nullopt);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code (128 + signal for a signal), or none while it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

std::string read_text(const std::filesystem::path& path);
// Polls `ready` every 100 ms until it holds or `timeout` has passed; answers its last value.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds timeout);
int free_port();

// What the X server and the window manager say of a top-level window.
struct SeenWindow {
  bool viewable = false;
  int x = 0;  // its top-left corner on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  std::optional<long> motif_decorations;  // from _MOTIF_WM_HINTS, when it says anything
  long icon_width = 0;                    // the first image of _NET_WM_ICON
  long icon_height = 0;
  long wm_state = 0;                // ICCCM WM_STATE: 1 normal, 3 iconic; 0 while no manager set it
  std::vector<long> frame_extents;  // _NET_FRAME_EXTENTS: left, right, top, bottom
  int frame_width = 0;              // the window manager's frame around it
  int frame_height = 0;
  std::vector<std::string> states;           // _NET_WM_STATE
  std::vector<std::string> allowed_actions;  // _NET_WM_ALLOWED_ACTIONS
  std::pair<int, int> min_size;              // WM_NORMAL_HINTS; 0 x 0 when not given
  std::pair<int, int> max_size;

  bool has_state(std::string_view name) const;
  bool allows(std::string_view action) const;
};

std::optional<SeenWindow> find_window(const std::string& display, const std::string& title);
bool shown(const std::string& display, const std::string& title);
// What a window manager sends when the user closes a window (Alt+F4, the frame's close button).
bool ask_to_close(const std::string& display, const std::string& title);
// Requests to the window manager as a task bar sends them (EWMH): raise and restore the window;
// move and resize it to a given frame.
bool activate_window(const std::string& display, const std::string& title);
bool request_geometry(const std::string& display, const std::string& title, int x, int y, int width,
                      int height);
// Asks the window manager to start resizing the window from its bottom-right corner with the
// pointer, as a frame's border does when it is grabbed (the button must be down).
bool request_border_resize(const std::string& display, const std::string& title, int x_root,
                           int y_root);
// Whether a window manager runs on the display (EWMH's supporting-window check).
bool window_manager_running(const std::string& display);

// The X server's pointer, moved and pressed as a person would (XTest).
class Pointer {
 public:
  explicit Pointer(const std::string& display);
  ~Pointer();
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  bool ok() const { return x_ != nullptr; }
  void move_to(int x, int y);
  void press();
  void release();

 private:
  _XDisplay* x_ = nullptr;
};

// Its own X server with openbox, home and XDG folders: nothing of the machine's user is read or
// written. The server must not reset when its last client leaves: the test's own look-ups
// connect and disconnect while the launcher starts, and a launcher connecting during a reset is
// refused.
class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Env environment() const;
  // Starts WebKitWebDriver on a session bus of its own; it starts the launcher per session.
  void start_driver();
  Json webdriver(const std::string& method, const std::string& path, const Json& body = {},
                 bool expect_ok = true);
  std::string new_session();
  // Runs `body` in the page as an async script: it calls done(value) with its result.
  Json run_async(const std::string& session, const std::string& body);
  // Asks the page to close the window. The launcher ends at once, so the driver may lose it
  // before the call's answer comes back.
  void close_from_page(const std::string& session);
  // invoke() through the page's bridge: {"ok": value} or {"err": rejection, "type": typeof}.
  Json invoke(const std::string& session, const std::string& call);
  std::string launcher_trace() const { return read_text(driver_log_); }
  // The page has started when it has asked for the server connection: by then the router has
  // loaded the home fragment (a script run across that navigation would be cut off).
  bool wait_for_page_start(std::size_t starts = 1);

  TempDir dir_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> window_manager_;
  std::unique_ptr<Child> driver_;
  std::filesystem::path driver_log_ = dir_ / "driver.log";
  bool driver_ready_ = false;
  int port_ = 0;
};

}  // namespace kavo::testing
