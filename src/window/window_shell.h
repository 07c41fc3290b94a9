#pragma once

// The window shell: the native windows, each showing the embedded pages in a web view, the
// page's calls handed to a command handler, and events sent back to the page. This header
// knows nothing of the toolkit behind it (GTK and WebKitGTK on Linux).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/event_sink.h"
#include "bridge/reply.h"
#include "core/json.h"
#include "core/result.h"

namespace kavo::window {

struct WindowSettings {
  std::string label;  // how start-up finds the window ("main")
  std::string title;
  std::string content;  // the page of the asset table it opens with ("index.html")
  int width = 800;
  int height = 600;
  bool centered = true;
  bool resizable = true;
  bool decorated = true;  // native frame and title bar
  bool transparent = false;
  bool visible = true;  // shown as soon as it is created
};

struct ShellSettings {
  std::string product_name;  // what the page reads as the application's name
  std::string version;
  std::string identifier;     // names the folders of the web storage and cache
  std::string_view icon_png;  // the windows' icon as PNG bytes; empty: the toolkit's default
  std::vector<WindowSettings> windows;
  // Lets WebKitWebDriver drive the windows. Only test builds, started for it, turn this on.
  bool automation = false;
};

class WindowShell;

// Runs once on the main thread while the shell is built; an error makes the build fail.
using SetupHook = std::function<Status(WindowShell& app)>;

// Every command call of a page, on the main thread. `window` is the calling window's event
// sink; it lives as long as the shell. The reply may be settled later from any thread.
using CommandHandler = std::function<void(std::string_view name, const Json& args,
                                          bridge::EventSink& window, bridge::Reply reply)>;

// The page's update check (`updater.check()`), on the main thread. Unset: the check rejects
// with "Updater not available".
using UpdateCheckHandler = std::function<void(bridge::Reply reply)>;

// What start-up hands to the builder, in the order it is applied.
struct ShellParts {
  SetupHook setup;
  CommandHandler commands;
  ShellSettings settings;
  UpdateCheckHandler update_check;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Runs the event loop on the main thread until the application exits; answers the exit
  // code.
  virtual int run() = 0;

  // Any thread. Showing and hiding are queued to the main thread in call order.
  virtual bool has_window(std::string_view label) const = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Ends the event loop; run() then answers `code`.
  virtual void exit(int code) = 0;

  // Any thread: runs `task` on the main thread, behind every answer and event queued before.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
};

// Builds the shell on the calling thread, which becomes its main thread: the windows (hidden
// unless set visible), their pages, then the setup hook. Fails when no display can be opened,
// a window cannot be made, or the setup hook fails.
Result<std::unique_ptr<WindowShell>> build_window_shell(ShellParts parts);

}  // namespace kavo::window
