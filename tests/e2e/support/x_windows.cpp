/*
 * Answers the tests' questions about a top-level window, and sends it the requests a desktop
 * would. Each call opens its own X connection, finds the window by title anywhere in the window
 * tree, and closes the connection before it returns. Properties are read as 32-bit items through
 * long_property, and the atom and state look-ups build on it. Requests to the window manager go as
 * EWMH client messages to the root window through send_to_root. Only Pointer keeps a connection
 * open for its lifetime, and it moves and presses the pointer through XTest.
 */
#include "e2e/support/x_windows.h"

#include <algorithm>
#include <functional>

// Last: Xlib's macros (Status, None, Bool, Success) must not reach the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace kavo::testing {
namespace {

// EWMH: the size and position a task bar asks for, and the pointer-driven resize from the
// bottom-right corner.
constexpr long kGravityFlags = (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11);  // x y w h
constexpr long kStaticGravity = 10;
// The direction value of the bottom-right corner in _NET_WM_MOVERESIZE.
constexpr long kSizeBottomRight = 4;
constexpr long kSourcePager = 2;

// An X connection for one look-up. A window may go away between listing and asking about it;
// Xlib's default answer to that error would end the test process.
class Connection {
 public:
  // The handler is process-wide and stays set after this connection closes. Answering 0 makes Xlib
  // ignore the error, such as a BadWindow for a window that has just gone.
  explicit Connection(const std::string& display) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Null when the display cannot be opened; each caller checks get() first.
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
  // True asks only for an atom that already exists. A name the server has never seen answers None,
  // and nothing is read.
  Atom property = XInternAtom(x, name, True);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // count is in 32-bit items. The data is freed even when its format is not 32.
  if (property != None &&
      XGetWindowProperty(x, window, property, 0, count, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const long* longs = reinterpret_cast<const long*>(data);
    // Xlib hands out format 32 items as longs, so `items` longs are copied, for example 4 for
    // _NET_FRAME_EXTENTS.
    values.assign(longs, longs + items);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::vector<std::string> atom_names(Display* x, Window window, const char* name) {
  std::vector<std::string> names;
  // At most 64 atoms are read; an atom the server cannot name is skipped.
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
  // Depth first: a child's own name is checked, then its subtree, then the next sibling, and the
  // first match in that order wins.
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
  Connection x(display);
  // When the display cannot be opened, the answer is false and `use` is not called.
  if (x.get() == nullptr) return false;
  std::optional<Window> window = find_titled(x.get(), DefaultRootWindow(x.get()), title);
  if (window) use(x, *window);
  return window.has_value();
}

bool send_to_root(const std::string& display, const std::string& title, const char* message,
                  std::vector<long> data) {
  // EWMH requests go to the root window with both substructure masks, where the window manager
  // listens; `window` names the window the request is about.
  return with_window(display, title, [&](const Connection& x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom(message);
    event.xclient.format = 32;
    // At most five longs fit in a client message; the rest stay 0 from the zeroed event.
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 5), event.xclient.data.l);
    XSendEvent(x.get(), DefaultRootWindow(x.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  });
}

void look_at(Display* x, Window window, SeenWindow& seen) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, window, &attributes);
  // IsViewable needs the window and every ancestor to be mapped, so a window inside an unmapped
  // frame reads as not viewable.
  seen.viewable = attributes.map_state == IsViewable;
  seen.width = attributes.width;
  seen.height = attributes.height;
  seen.depth = attributes.depth;
  Window child = 0;
  // Translated to root coordinates, so x and y are the client window's corner on the screen,
  // inside any frame.
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &seen.x, &seen.y, &child);

  std::vector<long> hints = long_property(x, window, "_MOTIF_WM_HINTS", 5);
  // Bit 2 of the first item marks the third item, the decorations, as given; without it
  // motif_decorations stays none.
  if (hints.size() >= 3 && (hints[0] & 2) != 0) seen.motif_decorations = hints[2];
  // Only the first two items are read: the width and height of the first image.
  std::vector<long> icon = long_property(x, window, "_NET_WM_ICON", 2);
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
  // A size not flagged as given keeps its default of 0 x 0.
  if (XGetWMNormalHints(x, window, &size, &supplied) != 0) {
    if ((size.flags & PMinSize) != 0) seen.min_size = {size.min_width, size.min_height};
    if ((size.flags & PMaxSize) != 0) seen.max_size = {size.max_width, size.max_height};
  }

  Window root = 0;
  Window frame = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The parent is the frame when the manager has reparented the window. A window directly under
  // the root keeps a frame size of 0.
  if (XQueryTree(x, window, &root, &frame, &children, &count) != 0 && frame != root) {
    XWindowAttributes framed{};
    XGetWindowAttributes(x, frame, &framed);
    seen.frame_width = framed.width;
    seen.frame_height = framed.height;
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

bool SeenWindow::has_state(std::string_view name) const {
  return std::find(states.begin(), states.end(), name) != states.end();
}

bool SeenWindow::allows(std::string_view action) const {
  return std::find(allowed_actions.begin(), allowed_actions.end(), action) != allowed_actions.end();
}

std::optional<SeenWindow> find_window(const std::string& display, const std::string& title) {
  std::optional<SeenWindow> seen;
  with_window(display, title, [&](const Connection& x, Window window) {
    // Made only when the window is found, so a missing window answers none.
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
  // WM_DELETE_WINDOW inside WM_PROTOCOLS, sent to the window itself with no event mask, so it
  // reaches the client that created the window rather than the manager.
  return with_window(display, title, [](const Connection& x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.get(), window, False, NoEventMask, &event);
  });
}

bool activate_window(const std::string& display, const std::string& title) {
  // The data is the pager source, the current time, and 0 for no active window of the requester.
  return send_to_root(display, title, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0});
}

bool request_geometry(const std::string& display, const std::string& title, int x, int y, int width,
                      int height) {
  // The first item packs the flags: 3840 (x, y, width and height given) | 10 (static gravity) | 2
  // << 12 (pager source) = 12042.
  return send_to_root(display, title, "_NET_MOVERESIZE_WINDOW",
                      {kGravityFlags | kStaticGravity | (kSourcePager << 12), x, y, width, height});
}

bool request_border_resize(const std::string& display, const std::string& title, int x_root,
                           int y_root) {
  // The pointer's root position, the bottom-right direction, button 1 and the pager source.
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
  // A check window that has gone answers no property, and Connection ignores the error, so a dead
  // manager reads as not running.
  return !self.empty() && self[0] == check[0];
}

// ---- the pointer --------------------------------------------------------------------------

Pointer::Pointer(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  // Without the XTest extension the connection is closed, and ok() answers false.
  if (x_ != nullptr && !XTestQueryExtension(x_, &event, &error, &major, &minor)) {
    XCloseDisplay(x_);
    x_ = nullptr;
  }
}

Pointer::~Pointer() {
  if (x_ != nullptr) XCloseDisplay(x_);
}

void Pointer::move_to(int x, int y) {
  // Screen -1 stands for the pointer's current screen; the position is on the root.
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  // Flushed at once, because nothing else is sent on this connection to push the buffered event
  // out.
  XFlush(x_);
}

void Pointer::press() {
  // Button 1 goes down; release() sends the matching up.
  XTestFakeButtonEvent(x_, Button1, True, CurrentTime);
  XFlush(x_);
}

void Pointer::release() {
  XTestFakeButtonEvent(x_, Button1, False, CurrentTime);
  XFlush(x_);
}

}  // namespace kavo::testing
