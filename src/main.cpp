// kavo-launcher: start-up, the window, and the start-up update task.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/window_shell.h"
#include "runtime/runtime.h"
#include "shell/app_info.h"
#include "startup/startup.h"
#include "update/updater.h"

namespace kavo {

// The window icon (icons/kavo_server.png, 128 x 128 RGBA), embedded at build time.
extern const char kWindowIconPng[];
extern const std::size_t kWindowIconPng_size;

namespace {

constexpr std::string_view kTarget = startup::kLogTarget;
constexpr std::string_view kMainWindow = "main";

struct Timings {
  // How long the start-up update check may keep the window hidden: a manifest host that
  // accepts the connection and then hangs must not keep the launcher invisible.
  std::chrono::seconds update_check{30};
};

platform::ShellSettings launcher_settings(bool automation) {
  platform::WindowSettings main;
  main.label = std::string(kMainWindow);
  main.title = std::string(shell::kAppName);
  main.content = "index.html";
  main.width = 1282;
  main.height = 759;
  main.centered = true;
  main.resizable = false;
  main.decorated = false;  // the page draws its own title bar
  main.transparent = true;
  main.visible = false;  // run_auto_update shows it

  platform::ShellSettings settings;
  settings.product_name = std::string(shell::kAppName);
  settings.version = std::string(shell::kAppVersion);
  settings.identifier = std::string(shell::kAppIdentifier);
  settings.icon_png = std::string_view(kWindowIconPng, kWindowIconPng_size);
  settings.windows.push_back(std::move(main));
  settings.automation = automation;
  return settings;
}

void show_main_window(platform::WindowShell& app) {
  if (app.has_window(kMainWindow)) app.show_window(kMainWindow);
}

// The shell's own updater with its dialogs: check, ask, install on yes. It runs once the window
// is up, and again whenever the page asks; the update lock keeps it from installing while the
// silent update does.
Result<Json> check_with_dialog() {
  return update::check_with_dialog(platform::ask_yes_no);
}

void answer_update_check(commands::Reply reply) {
  auto pending = std::make_shared<commands::Reply>(std::move(reply));
  asio::post(runtime::blocking_pool(), [pending] { pending->settle(check_with_dialog()); });
}

void check_for_update_with_dialog() {
  asio::post(runtime::blocking_pool(), [] {
    if (Result<Json> checked = check_with_dialog(); !checked)
      log::error(kTarget, "Failed to check updates: {}", checked.error());
  });
}

runtime::Task<void> show_when_due(platform::WindowShell& app,
                                  std::shared_ptr<std::atomic<bool>> settled,
                                  std::chrono::seconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  if (!settled->exchange(true)) {
    log::error(kTarget, "Failed to check updates: no answer within {} s", after.count());
    show_main_window(app);
  }
}

// The start-up update task: with the switch on, a silent check and install; the window is
// shown unless an install replaced the process.
runtime::Task<void> run_auto_update(platform::WindowShell& app, Timings timings) {
  if (!startup::auto_update_switch_on()) {
    show_main_window(app);
    check_for_update_with_dialog();
    co_return;
  }
  // Whoever sets `settled` first decides: the check's outcome, or the time limit.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(runtime::workers(), show_when_due(app, settled, timings.update_check),
                 asio::detached);

  auto check = [] { return update::check_for_update(); };
  Result<std::optional<update::AvailableUpdate>> found = co_await runtime::on_blocking_pool(check);
  if (settled->exchange(true)) co_return;  // too late: the window is shown, nothing installed
  if (!found) {
    log::error(kTarget, "Failed to check updates: {}", found.error());
  } else if (*found) {
    auto install = [&available = **found] { return update::download_and_install(available); };
    Status installed = co_await runtime::on_blocking_pool(install);
    // An install that succeeds replaces the process; coming back means it did not happen.
    if (!installed) log::error(kTarget, "Updater failed: {}", installed.error());
  }
  show_main_window(app);
  check_for_update_with_dialog();
}

Status setup_app(platform::WindowShell& app) {
  if (!app.has_window(kMainWindow))
    return fail("main window not found: the window settings define no window \"main\"");
  log::info(kTarget, "Launcher setup started");
  app.hide_window(kMainWindow);
  asio::co_spawn(runtime::workers(), run_auto_update(app, Timings{}), asio::detached);
  log::info(kTarget, "Launcher setup completed");
  return {};
}

// Hands the page's calls to the dispatcher, with one command context per window (its event
// sink). Contexts live as long as the process: tasks keep using them after the call returns.
class CommandRouter {
 public:
  CommandRouter(std::shared_ptr<state::GameState> game_state, bool trace)
      : game_state_(std::move(game_state)), trace_(trace) {}

  void call(std::string_view name, const Json& args, commands::EventSink& window,
            commands::Reply reply) {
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
  std::map<commands::EventSink*, std::unique_ptr<commands::CommandContext>> contexts_;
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
  // The .env file, the logger, GameState, the URL scheme and the deep-link argument, in this
  // order; the .env file is applied before any thread exists.
  Result<std::shared_ptr<state::GameState>> game_state = startup::prepare_launcher(argc, argv);
  if (!game_state) {
    fmt::print(stderr, "{}\n", game_state.error());
    end_process(1);
  }

  const bool automation = automation_requested(argc, argv);
  auto router = std::make_shared<CommandRouter>(*game_state, automation);

  platform::ShellParts parts;
  parts.setup = setup_app;
  parts.commands = [router](std::string_view name, const Json& args, commands::EventSink& window,
                            commands::Reply reply) {
    router->call(name, args, window, std::move(reply));
  };
  parts.update_check = answer_update_check;
  parts.settings = launcher_settings(automation);

  Result<std::unique_ptr<platform::WindowShell>> shell =
      platform::build_window_shell(std::move(parts));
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
