#pragma once

// What the X server and the window manager say of a top-level window, the requests a desktop
// sends to them (close, raise, move and resize), and a pointer driven through XTest.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of the tests' headers

namespace kavo::testing {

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

}  // namespace kavo::testing
