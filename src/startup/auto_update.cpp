#include "startup/auto_update.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>
#include <utility>

#include "core/log.h"
#include "startup/startup.h"

namespace kavo::startup {
namespace {

struct Run {
  AutoUpdateHooks hooks;
  // Whoever sets it first decides: the check's outcome, or the time limit.
  std::atomic<bool> settled{false};

  // The window is shown once per start, and the dialog updater's check starts with it: the
  // dialog check belongs to every start, also one whose silent check was cut off or came late.
  void show_and_offer() {
    hooks.show_window();
    hooks.start_dialog_check();
  }
};

double seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

runtime::Task<void> show_when_due(std::shared_ptr<Run> run, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  if (!run->settled.exchange(true)) {
    log::error(kLogTarget, "Failed to check updates: no answer within {:g} s", seconds(after));
    run->show_and_offer();
  }
}

}  // namespace

runtime::Task<void> run_auto_update(AutoUpdateHooks hooks, AutoUpdateTimings timings) {
  auto run = std::make_shared<Run>();
  run->hooks = std::move(hooks);
  if (!run->hooks.switch_on()) {
    run->show_and_offer();
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, show_when_due(run, timings.check_bound),
                 asio::detached);

  auto check = [run] { return run->hooks.check(); };
  Result<std::optional<update::AvailableUpdate>> found = co_await runtime::on_blocking_pool(check);
  // Too late: the window is shown and the dialog check has started; nothing is installed.
  if (run->settled.exchange(true)) co_return;
  if (!found) {
    log::error(kLogTarget, "Failed to check updates: {}", found.error());
  } else if (*found) {
    auto install = [run, &available = **found] { return run->hooks.install(available); };
    Status installed = co_await runtime::on_blocking_pool(install);
    // An install that succeeds replaces the process; coming back means it did not happen.
    if (!installed) log::error(kLogTarget, "Updater failed: {}", installed.error());
  }
  run->show_and_offer();
}

}  // namespace kavo::startup
