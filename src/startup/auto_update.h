#pragma once

// The start-up update task, run_auto_update: with the auto-update switch on, a silent check and
// install while the window is still hidden; the window is shown unless an install replaced the
// process. The check may keep the window hidden for a bounded time only. Whenever the task shows
// the window it also starts the dialog updater's check, so that check runs at every start: with
// the switch off, after the silent check, and when the silent check was cut off by its bound or
// answered late (a late answer installs nothing).

#include <chrono>
#include <functional>
#include <optional>

#include "core/result.h"
#include "runtime/runtime.h"
#include "update/updater.h"

namespace kavo::startup {

// What the task works with; start-up hands it the window shell's and the updater's operations,
// tests hand it their own.
struct AutoUpdateHooks {
  std::function<bool()> switch_on;  // KAVO_QMO_LAUNCHER_AUTO_UPDATE, read when the task starts
  // Blocking (they run on the blocking pool). A successful install replaces the process, so
  // `install` returns only on failure.
  std::function<Result<std::optional<update::AvailableUpdate>>()> check;
  std::function<Status(const update::AvailableUpdate&)> install;
  std::function<void()> show_window;         // shows "main" when it exists
  std::function<void()> start_dialog_check;  // the dialog updater's check; does not wait for it
};

struct AutoUpdateTimings {
  // How long the silent check may keep the window hidden: a manifest host that accepts the
  // connection and then hangs must not keep the launcher invisible.
  std::chrono::milliseconds check_bound = std::chrono::seconds(30);
};

runtime::Task<void> run_auto_update(AutoUpdateHooks hooks, AutoUpdateTimings timings = {});

}  // namespace kavo::startup
