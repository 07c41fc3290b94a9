// The page bridge: the injected script, and the two message handlers that carry the page's
// commands and the shell's own functions. Every answer goes back through the shell's queue, so
// answers and events reach the page in the order they were produced.

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bridge/args.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "shell_calls/shell_calls.h"
#include "window/gtk/window_shell_internal.h"
#include "window/window_shell_protocol.h"

namespace kavo::window::webview {
namespace {

constexpr std::string_view kTarget = log::targets::kWindow;

// A reply that WebKit waits for. It is answered once, on the main thread, from the queue; one
// whose task was dropped at shutdown is left to the ending process.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& text) {
    if (reply_ == nullptr) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

bridge::Reply queued_reply(GtkShell& shell, std::string name,
                           std::shared_ptr<PendingReply> pending) {
  MainLoopQueue& queue = shell.queue;
  return bridge::Reply(std::move(name), [&queue, pending](bridge::Answer answer) {
    // Made on the answering thread; handed over in order with the events.
    queue.post([pending, text = answer_text(answer)] { pending->send(text); });
  });
}

Result<BridgeMessage> read_message(ShellWindow& window, JSCValue* value) {
  if (!jsc_value_is_string(value)) return fail("Refused: the bridge message is not text");
  g_autofree char* text = jsc_value_to_string(value);
  const char* view_uri = webkit_web_view_get_uri(window.view);
  return read_bridge_message(text != nullptr ? text : "", view_uri != nullptr ? view_uri : "",
                             window.shell->bridge_token);
}

void run_shell_function(ShellWindow& window, const BridgeMessage& message, bridge::Reply reply) {
  GtkShell& shell = *window.shell;
  const std::string& name = message.name;
  const bridge::Args args(name, message.args);
  if (name == "window.minimize") {
    gtk_window_iconify(window.window);
    reply.settle(Json(nullptr));
  } else if (name == "window.close") {
    shell.exit(0);
    reply.settle(Json(nullptr));
  } else if (name == "window.startDragging") {
    start_window_drag(window);
    reply.settle(Json(nullptr));
  } else if (name == "window.toggleMaximize") {
    toggle_maximize(window);
    reply.settle(Json(nullptr));
  } else if (name == "app.getName") {
    reply.settle(Json(shell.parts.settings.product_name));
  } else if (name == "app.getVersion") {
    reply.settle(Json(shell.parts.settings.version));
  } else if (name == "dialog.message") {
    show_message_dialog(window, args.text_or("text", ""),
                        args.text_or("title", shell.parts.settings.product_name),
                        args.text_or("kind", "info"), std::move(reply));
  } else if (name == "dialog.open") {
    if (args.optional("directory") != Json(true) || args.optional("multiple") == Json(true)) {
      reply.settle(fail("Only the choice of one folder is offered"));
      return;
    }
    auto shared = std::make_shared<bridge::Reply>(std::move(reply));
    show_folder_dialog(window, args.text_or("title", "Select Folder"),
                       args.text_or("defaultPath", ""),
                       [shared](std::optional<std::string> folder) {
                         shared->settle(folder ? Json(*folder) : Json(nullptr));
                       });
  } else if (name == "shell.open") {
    open_external(args.text_or("url", ""), std::move(reply));
  } else if (name == "updater.check") {
    if (shell.parts.update_check)
      shell.parts.update_check(std::move(reply));
    else
      reply.settle(fail("Updater not available"));
  } else if (shell_calls::is_shell_service(name)) {
    // HTTP requests and file access under their allow-lists, off this thread.
    shell_calls::serve_shell_call(name, message.args, std::move(reply));
  } else {
    reply.settle(fail(fmt::format("The shell has no function {}", name)));
  }
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  GtkShell& shell = *window.shell;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Result<BridgeMessage> message = read_message(window, value);
  if (!message) {
    log::warn(kTarget, "Command refused: {}", message.error());
    queued_reply(shell, "", pending).settle(fail(message.error()));
  } else {
    bridge::Reply answer = queued_reply(shell, message->name, pending);
    if (shell.parts.commands)
      shell.parts.commands(message->name, message->args, *window.events, std::move(answer));
  }
  // An inline command has answered by now: hand it over at once, behind what came before.
  shell.queue.drain();
  return TRUE;
}

gboolean on_shell_function(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  GtkShell& shell = *window.shell;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Result<BridgeMessage> message = read_message(window, value);
  if (!message) {
    log::warn(kTarget, "Shell function refused: {}", message.error());
    queued_reply(shell, "", pending).settle(fail(message.error()));
  } else {
    run_shell_function(window, *message, queued_reply(shell, message->name, pending));
  }
  shell.queue.drain();
  return TRUE;
}

}  // namespace

void install_bridge(ShellWindow& window) {
  const std::string commands(kCommandChannel);
  const std::string functions(kShellChannel);
  // Connected before registering, so no message can arrive unheard.
  g_signal_connect(window.content, ("script-message-with-reply-received::" + commands).c_str(),
                   G_CALLBACK(on_command), &window);
  g_signal_connect(window.content, ("script-message-with-reply-received::" + functions).c_str(),
                   G_CALLBACK(on_shell_function), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content,
                                                                         commands.c_str(), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      window.content, functions.c_str(), nullptr);

  // Before any page script, in the top frame, on our own pages only.
  const std::string origin_pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  std::string source = bridge_script(window.shell->bridge_token);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window.content, script);
  webkit_user_script_unref(script);
}

}  // namespace kavo::window::webview
