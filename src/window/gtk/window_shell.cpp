// The window shell on GTK 3 and WebKitGTK: windows, web views, the web context, the event loop.

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "core/log_targets.h"
#include "window/gtk/window_shell_internal.h"
#include "window/window_shell_protocol.h"

namespace kavo::window::webview {
namespace {

constexpr std::string_view kTarget = log::targets::kWindow;

// WebKit's own housekeeping in the page's process.
struct WebProcessTimings {
  // WebKit measures a web process's memory (a walk of /proc/self/smaps) every 30 s by default,
  // to purge caches when the process nears its limit. For our page each walk takes about a tenth
  // of a second: the largest cost of the window at rest. The page is one fixed document far below
  // that limit, so a look every few minutes is enough; pressure on the system's memory still
  // reaches the page at once (the UI process watches for it).
  double memory_poll_seconds = 300;
};

// Storage that lasts across starts (local storage holds the saved accounts and the first-launch
// mark), under the application's identifier.
WebKitWebsiteDataManager* new_data_manager(const std::string& identifier) {
  g_autofree char* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  g_autofree char* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  return webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache,
                                         nullptr);
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  // WebDriver drives the main window itself, never a new one.
  auto* shell = static_cast<GtkShell*>(data);
  return shell->windows.empty() ? nullptr : shell->windows.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->parts.settings.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), shell);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing the one window ends the launcher.
  static_cast<ShellWindow*>(data)->shell->exit(0);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links that open a new window leave the launcher for the system's browser, when the open
    // rule allows them; the view itself never opens a second window.
    webkit_policy_decision_ignore(decision);
    open_external(target, bridge::Reply("open", [](bridge::Answer answer) {
                    if (!answer) log::warn(kTarget, "Link not opened: {}", answer.error());
                  }));
    return TRUE;
  }
  // The bridge belongs to our own pages: any navigation elsewhere (a link, a script, a file
  // dropped on the window) is refused rather than hand the bridge to another origin.
  if (is_app_uri(target)) return FALSE;
  log::warn(kTarget, "Navigation away from the launcher's pages refused");
  webkit_policy_decision_ignore(decision);
  // Driven test runs read the refusal here (the address is the page's, and never written).
  if (static_cast<ShellWindow*>(data)->shell->parts.settings.automation)
    fmt::print(stderr, "kavo-launcher: navigation refused\n");
  return TRUE;
}

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it passed its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the launcher ended it";
  }
  return "for an unknown reason";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // The window stays, empty: without this line a player's report shows nothing of why.
  std::string_view why = termination_text(reason);
  log::error(kTarget, "The page's process ended: {}", why);
  if (static_cast<ShellWindow*>(data)->shell->parts.settings.automation)
    fmt::print(stderr, "kavo-launcher: page process ended: {}\n", why);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void set_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
  if (GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
    gtk_window_set_icon(window, icon);
  else
    log::warn(kTarget, "The window icon could not be read");
  g_object_unref(loader);
}

std::unique_ptr<ShellWindow> make_window(GtkShell& shell, const WindowSettings& settings) {
  auto window = std::make_unique<ShellWindow>();
  window->shell = &shell;
  window->settings = settings;

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = GTK_WINDOW(top);
  gtk_window_set_title(window->window, settings.title.c_str());
  gtk_window_set_decorated(window->window, settings.decorated);
  gtk_window_set_resizable(window->window, settings.resizable);
  gtk_window_set_default_size(window->window, settings.width, settings.height);
  if (settings.centered) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
  if (settings.transparent) {
    // An RGBA visual lets the page's transparent parts show the desktop; without a compositor
    // there is none, and the window is simply opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(top)))
      gtk_widget_set_visual(top, rgba);
    gtk_widget_set_app_paintable(top, TRUE);
  }

  window->content = webkit_user_content_manager_new();
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  // Drawn without compositing: the page is one flat document whose few changes (a progress bar
  // twice a second) are cheapest repainted in place. Compositing redrew the whole window on
  // every change (measured under Mesa's software GL: about three times the CPU while a download
  // sends progress and twice the memory).
  webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (shell.parts.settings.automation)
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager",
                   window->content, "settings", web_settings, "is-controlled-by-automation",
                   shell.parts.settings.automation ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);
  window->view = WEBKIT_WEB_VIEW(view);
  // Not resizable: the window takes the size its content asks for.
  gtk_widget_set_size_request(view, settings.width, settings.height);
  if (settings.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(top), view);
  gtk_widget_show(view);

  window->events = std::make_unique<WindowEvents>(shell.queue, window->view);
  install_bridge(*window);
  track_primary_press(*window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), window.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   window.get());
  g_signal_connect(top, "delete-event", G_CALLBACK(on_delete), window.get());

  // The page starts loading as soon as the view can take it: the web process starts with the
  // load, and the rest of the window's set-up runs while it does.
  webkit_web_view_load_uri(window->view, page_uri(settings.content).c_str());
  set_icon(window->window, shell.parts.settings.icon_png);
  if (settings.visible) gtk_window_present(window->window);
  return window;
}

}  // namespace

void WindowEvents::emit(std::string_view event, Json payload) {
  // The script is made on the emitting thread; only the call into WebKit waits for the queue.
  std::string script = event_script(event, payload);
  WebKitWebView* view = view_;
  queue_.post([view, script = std::move(script)] {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

GtkShell::GtkShell(ShellParts shell_parts) : parts(std::move(shell_parts)) {}

GtkShell::~GtkShell() {
  register_dialogs(nullptr);
  queue.close();
  for (auto& window : windows) gtk_widget_destroy(GTK_WIDGET(window->window));
  if (context != nullptr) g_object_unref(context);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

Status GtkShell::build() {
  bridge_token = new_bridge_token();
  if (bridge_token.empty()) return fail("no random bytes for the page bridge");

  WebKitWebsiteDataManager* data = new_data_manager(parts.settings.identifier);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory,
                                                    WebProcessTimings{}.memory_poll_seconds);
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                            "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  // The browser's cache model, for its memory cache: under the document viewer's model WebKit
  // keeps nothing that no element holds at that moment, so every file the page names twice (the
  // page background under the header and behind the page; a module it preloads and then
  // imports) was asked for and unpacked twice. The memory it keeps at rest measured the same.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  register_page_scheme(context);
  if (parts.settings.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  for (const WindowSettings& settings : parts.settings.windows)
    windows.push_back(make_window(*this, settings));
  register_dialogs(this);
  loop_ = g_main_loop_new(nullptr, FALSE);

  if (parts.setup) {
    if (Status setup = parts.setup(*this); !setup) return fail("setup failed: " + setup.error());
  }
  return {};
}

int GtkShell::run() {
  g_main_loop_run(loop_);
  // Nothing reaches the page any more; tasks still running find their answers dropped.
  queue.close();
  register_dialogs(nullptr);
  for (auto& window : windows) gtk_widget_hide(GTK_WIDGET(window->window));
  return exit_code_;
}

ShellWindow* GtkShell::find(std::string_view label) const {
  for (const auto& window : windows) {
    if (window->settings.label == label) return window.get();
  }
  return nullptr;
}

bool GtkShell::has_window(std::string_view label) const {
  return find(label) != nullptr;
}

void GtkShell::show_window(std::string_view label) {
  if (ShellWindow* window = find(label))
    queue.post([window] { gtk_window_present(window->window); });
}

void GtkShell::hide_window(std::string_view label) {
  if (ShellWindow* window = find(label))
    queue.post([window] { gtk_widget_hide(GTK_WIDGET(window->window)); });
}

void GtkShell::exit(int code) {
  queue.post([this, code] {
    exit_code_ = code;
    g_main_loop_quit(loop_);
  });
}

void GtkShell::run_on_main_thread(std::function<void()> task) {
  queue.post(std::move(task));
}

}  // namespace kavo::window::webview

namespace kavo::window {

Result<std::unique_ptr<WindowShell>> build_window_shell(ShellParts parts) {
  // No display (or a broken one) is a failure to report, not a crash inside GTK.
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display could be opened");
  auto shell = std::make_unique<webview::GtkShell>(std::move(parts));
  if (Status built = shell->build(); !built) return fail(built.error());
  return shell;
}

}  // namespace kavo::window
