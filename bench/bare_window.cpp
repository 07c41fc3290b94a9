// The page benchmark's reference: a bare WebKitGTK window of the launcher's size that shows a
// blank dark page, and nothing else.
//
//   bare_window
//
// Prints "first-frame <ms since the epoch>" once, at the first animation frame after the page
// has loaded (the same moment the launcher's page marks for its home page), then runs until its
// window is closed or it is ended by a signal.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr int kWidth = 1282;
constexpr int kHeight = 759;

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0;background:#141922\"></body></html>";

// Reports the page's clock (milliseconds since the epoch) at its first frame after load.
constexpr const char* kFirstFrameScript =
    "addEventListener('load', () => requestAnimationFrame(() =>"
    " webkit.messageHandlers.bench.postMessage(String(performance.timeOrigin +"
    " performance.now()))));";

void on_first_frame(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  g_autofree char* text = jsc_value_to_string(value);
  std::printf("first-frame %s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_first_frame), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  WebKitUserScript* script =
      webkit_user_script_new(kFirstFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
