#pragma once

// The GTK and WebKitGTK side of the window shell, shared by its source files: the window and
// view (window_shell.cpp), the URI scheme (window_shell_scheme.cpp), the bridge
// (window_shell_bridge.cpp), and dialogs, dragging and links (window_shell_dialogs.cpp).
// Everything here is touched on the main thread only, except where a comment says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "window/gtk/window_shell_queue.h"
#include "window/window_shell.h"

namespace kavo::window::webview {

class GtkShell;

// The last press of the primary button on the view, kept while the button is down: a drag
// started by the page begins from it.
struct PrimaryPress {
  bool down = false;
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
};

// A window's event sink: any thread may emit; the event reaches the page through the queue.
class WindowEvents final : public bridge::EventSink {
 public:
  WindowEvents(MainLoopQueue& queue, WebKitWebView* view) : queue_(queue), view_(view) {}
  void emit(std::string_view event, Json payload) override;

 private:
  MainLoopQueue& queue_;
  WebKitWebView* view_;
};

struct ShellWindow {
  GtkShell* shell = nullptr;
  WindowSettings settings;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // one per view: a message names its view
  std::unique_ptr<WindowEvents> events;
  PrimaryPress press;
};

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(ShellParts parts);
  ~GtkShell() override;

  int run() override;
  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> task) override;

  Status build();

  ShellParts parts;
  MainLoopQueue queue;
  std::thread::id main_thread = std::this_thread::get_id();
  std::string bridge_token;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows;  // fixed once built

 private:
  ShellWindow* find(std::string_view label) const;

  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
};

// window_shell_scheme.cpp: serves the asset table under the app's origin.
void register_page_scheme(WebKitWebContext* context);

// window_shell_bridge.cpp: the injected script and the two message handlers of a view.
void install_bridge(ShellWindow& window);

// window_shell_dialogs.cpp
void track_primary_press(ShellWindow& window);
void start_window_drag(ShellWindow& window);
void toggle_maximize(ShellWindow& window);
void show_message_dialog(ShellWindow& window, const std::string& text, const std::string& title,
                         const std::string& kind, bridge::Reply reply);
void show_folder_dialog(ShellWindow& window, const std::string& title, const std::string& start,
                        std::function<void(std::optional<std::string>)> done);
void open_external(const std::string& uri, bridge::Reply reply);
// Registers the folder picker and the yes/no question of platform/dialogs.h for `shell`, or
// removes them (null).
void register_dialogs(GtkShell* shell);

}  // namespace kavo::window::webview
