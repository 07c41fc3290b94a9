// Native dialogs, the page-started window drag, and opening addresses in the system's default
// program.

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "core/text.h"
#include "pages/open_rule.h"
#include "platform/dialogs.h"
#include "platform/engine_env.h"
#include "window/gtk/window_shell_internal.h"

namespace kavo::window::webview {
namespace {

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& press = static_cast<ShellWindow*>(data)->press;
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS)
    press = PrimaryPress{true, event->button, event->x_root, event->y_root, event->time};
  return FALSE;  // the page sees the press as usual
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<ShellWindow*>(data)->press.down = false;
  return FALSE;
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  return GTK_MESSAGE_INFO;
}

struct FolderRequest {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The folder goes to the page as text: a name that is not UTF-8 cannot be handed over
    // faithfully, and a replaced one would name a folder that does not exist.
    if (name != nullptr && !text::utf8_error(name)) folder = std::string(name);
  }
  g_object_unref(request->dialog);
  request->done(std::move(folder));
}

struct OpenRequest {
  bridge::Reply reply;
};

void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    request->reply.settle(Json(nullptr));
  } else {
    request->reply.settle(fail(std::string("Failed to open the address: ") +
                               (error != nullptr ? error->message : "unknown error")));
    g_clear_error(&error);
  }
}

std::optional<std::string> pick_folder_on(GtkShell* shell, std::string_view title,
                                          std::string_view start) {
  // Waiting here for the main thread while on it would never end.
  if (std::this_thread::get_id() == shell->main_thread) return std::nullopt;
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> result = chosen->get_future();
  shell->run_on_main_thread(
      [shell, chosen, title = std::string(title), start = std::string(start)] {
        if (shell->windows.empty()) {
          chosen->set_value(std::nullopt);
          return;
        }
        show_folder_dialog(
            *shell->windows.front(), title, start,
            [chosen](std::optional<std::string> folder) { chosen->set_value(std::move(folder)); });
      });
  try {
    // A shell that ends before the user answers drops the request: the promise breaks.
    return result.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Asks on the main thread and waits here, on the caller's thread, for the answer.
bool ask_yes_no_on(GtkShell* shell, std::string_view title, std::string_view text) {
  if (std::this_thread::get_id() == shell->main_thread) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  shell->run_on_main_thread([shell, answer, title = std::string(title), text = std::string(text)] {
    if (shell->windows.empty()) {
      answer->set_value(false);
      return;
    }
    // The text is data ("%s"): release notes come from a server.
    GtkWidget* dialog = gtk_message_dialog_new(
        shell->windows.front()->window,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new std::shared_ptr<std::promise<bool>>(answer);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          gtk_widget_destroy(GTK_WIDGET(self));
          auto& promise = *static_cast<std::shared_ptr<std::promise<bool>>*>(data);
          promise->set_value(response == GTK_RESPONSE_YES);
        }),
        pending,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<bool>>*>(data);
        },
        G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  });
  try {
    // A shell that ends before the user answers drops the request: the promise breaks.
    return result.get();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void track_primary_press(ShellWindow& window) {
  g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_press), &window);
  g_signal_connect(window.view, "button-release-event", G_CALLBACK(on_release), &window);
}

void start_window_drag(ShellWindow& window) {
  // Only while the primary button is still down: a drag started after the release would
  // leave the window stuck to the pointer.
  const PrimaryPress& press = window.press;
  if (!press.down) return;
  gtk_window_begin_move_drag(window.window, static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                             press.time);
}

void toggle_maximize(ShellWindow& window) {
  // A window of fixed size is never maximised, as its native title bar would not do it either:
  // the page is laid out for that one size. (Window managers refuse it too, but not all.)
  if (!window.settings.resizable) return;
  if (gtk_window_is_maximized(window.window))
    gtk_window_unmaximize(window.window);
  else
    gtk_window_maximize(window.window);
}

void show_message_dialog(ShellWindow& window, const std::string& text, const std::string& title,
                         const std::string& kind, bridge::Reply reply) {
  // The text is data ("%s"): failure texts may hold '%' or '<'.
  GtkWidget* dialog = gtk_message_dialog_new(
      window.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(kind), GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new bridge::Reply(std::move(reply));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
        gtk_widget_destroy(GTK_WIDGET(self));
        static_cast<bridge::Reply*>(data)->settle(Json(nullptr));
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<bridge::Reply*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

void show_folder_dialog(ShellWindow& window, const std::string& title, const std::string& start,
                        std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window.window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  auto* request = new FolderRequest{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open_external(const std::string& uri, bridge::Reply reply) {
  // Only mail, telephone and web addresses leave the launcher, and never through a shell.
  if (!pages::open_rule_allows(uri)) {
    reply.settle(fail("Not allowed to open this address"));
    return;
  }
  // The program that opens it gets the environment the launcher was started with.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : platform::engine_variables())
    g_app_launch_context_unsetenv(context, name.c_str());
  g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, on_opened,
                                          new OpenRequest{std::move(reply)});
  g_object_unref(context);
}

void register_dialogs(GtkShell* shell) {
  if (shell == nullptr) {
    platform::set_folder_picker(nullptr);
    platform::set_question_asker(nullptr);
    return;
  }
  platform::set_folder_picker([shell](std::string_view title, std::string_view start) {
    return pick_folder_on(shell, title, start);
  });
  platform::set_question_asker([shell](std::string_view title, std::string_view text) {
    return ask_yes_no_on(shell, title, text);
  });
}

}  // namespace kavo::window::webview
