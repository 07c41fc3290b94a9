// kavo-launcher: start-up, the window, and the start-up update task.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "core/log.h"
#include "core/text.h"
#include "pages/app_info.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "startup/auto_update.h"
#include "startup/startup.h"
#include "startup/test_switches.h"
#include "update/updater.h"
#include "window/window_shell.h"

namespace kavo {

// The window icon (icons/kavo_server.png, 128 x 128 RGBA), embedded at build time.
extern const char kWindowIconPng[];
extern const std::size_t kWindowIconPng_size;

namespace {

constexpr std::string_view kTarget = startup::kLogTarget;
constexpr std::string_view kMainWindow = "main";

window::ShellSettings launcher_settings(bool automation) {
  window::WindowSettings main;
  main.label = std::string(kMainWindow);
  main.title = std::string(pages::kAppName);
  main.content = "index.html";
  main.width = 1282;
  main.height = 759;
  main.centered = true;
  main.resizable = false;
  main.decorated = false;  // the page draws its own title bar
  main.transparent = true;
  main.visible = false;  // run_auto_update shows it

  window::ShellSettings settings;
  settings.product_name = std::string(pages::kAppName);
  settings.version = std::string(pages::kAppVersion);
  settings.identifier = std::string(pages::kAppIdentifier);
  settings.icon_png = std::string_view(kWindowIconPng, kWindowIconPng_size);
  settings.windows.push_back(std::move(main));
  settings.automation = automation;
  return settings;
}

void show_main_window(window::WindowShell& app) {
  if (app.has_window(kMainWindow)) app.show_window(kMainWindow);
}

// The shell's own updater with its dialogs: check, ask, install on yes. It runs once the window
// is up, and again whenever the page asks; the update lock keeps it from installing while the
// silent update does.
Result<Json> check_with_dialog() {
  return update::check_with_dialog(platform::ask_yes_no);
}

void answer_update_check(bridge::Reply reply) {
  auto pending = std::make_shared<bridge::Reply>(std::move(reply));
  runtime::blocking_pool().post([pending] { pending->settle(check_with_dialog()); });
}

void check_for_update_with_dialog() {
  runtime::blocking_pool().post([] {
    if (Result<Json> checked = check_with_dialog(); !checked)
      log::error(kTarget, "Failed to check updates: {}", checked.error());
  });
}

Status setup_app(window::WindowShell& app) {
  if (!app.has_window(kMainWindow))
    return fail("main window not found: the window settings define no window \"main\"");
  log::info(kTarget, "Launcher setup started");
  app.hide_window(kMainWindow);
  startup::AutoUpdateHooks hooks{
      .switch_on = startup::auto_update_switch_on,
      .check = [] { return update::check_for_update(); },
      .install =
          [](const update::AvailableUpdate& found) { return update::download_and_install(found); },
      .show_window = [&app] { show_main_window(app); },
      .start_dialog_check = check_for_update_with_dialog,
  };
  asio::co_spawn(runtime::workers(), startup::run_auto_update(std::move(hooks)), asio::detached);
  log::info(kTarget, "Launcher setup completed");
  return {};
}

// Hands the page's calls to the dispatcher, with one command context per window (its event
// sink). Contexts live as long as the process: tasks keep using them after the call returns.
class CommandRouter {
 public:
  CommandRouter(std::shared_ptr<state::GameState> game_state, bool trace)
      : game_state_(std::move(game_state)), trace_(trace) {}

  void call(std::string_view name, const Json& args, bridge::EventSink& window,
            bridge::Reply reply) {
    auto& context = contexts_[&window];
    if (!context)
      context = std::make_unique<commands::CommandContext>(
          commands::CommandContext{window, game_state_.get()});
    // Test runs read which commands the page called; the arguments may hold passwords and are
    // never written.
    if (trace_) fmt::print(stderr, "kavo-launcher: command {}\n", text::utf8_lossy(name));
    commands::dispatch_command(name, args, *context, std::move(reply));
  }

 private:
  // Managed state of the shell; the commands that need it reach it through here.
  std::shared_ptr<state::GameState> game_state_;
  bool trace_;
  std::map<bridge::EventSink*, std::unique_ptr<commands::CommandContext>> contexts_;
};

bool automation_requested(int argc, char** argv) {
#if defined(KAVO_TESTING)
  // Test builds only: WebKitWebDriver starts the launcher with this switch to drive the window.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return false;
}

[[noreturn]] void end_process(int code) {
  // Worker threads may still be inside a transfer; static destructors must not run under
  // them.
  platform::end_process_now(code);
}

}  // namespace

[[noreturn]] void launcher_main(int argc, char** argv) {
  // First thing: every sign-in link is wiped from the command line that other users can read.
  std::optional<std::string> deep_link = startup::take_deep_link_arguments(argc, argv);
#if defined(KAVO_TESTING)
  // Test builds only: the window tests point the launcher at their local services.
  std::vector<char*> rest = startup::apply_test_switches(argc, argv);
  argc = static_cast<int>(rest.size());
  argv = rest.data();
#endif
  // The .env file, the logger, GameState, the URL scheme and the deep link, in this order; the
  // .env file is applied before any thread exists.
  Result<std::shared_ptr<state::GameState>> game_state =
      startup::prepare_launcher(std::move(deep_link));
  if (!game_state) {
    fmt::print(stderr, "{}\n", game_state.error());
    end_process(1);
  }

  const bool automation = automation_requested(argc, argv);
  auto router = std::make_shared<CommandRouter>(*game_state, automation);

  window::ShellParts parts;
  parts.setup = setup_app;
  parts.commands = [router](std::string_view name, const Json& args, bridge::EventSink& window,
                            bridge::Reply reply) {
    router->call(name, args, window, std::move(reply));
  };
  parts.update_check = answer_update_check;
  parts.settings = launcher_settings(automation);

  Result<std::unique_ptr<window::WindowShell>> shell = window::build_window_shell(std::move(parts));
  if (!shell) {
    fmt::print(stderr, "The launcher cannot run: {}\n", shell.error());
    end_process(1);
  }
  end_process((*shell)->run());
}

}  // namespace kavo

int main(int argc, char** argv) {
  kavo::launcher_main(argc, argv);
}
