/*
 * Routes the page's shell calls by name to the HTTP and file services, and caps how many run at
 * once with one process-wide counter. serve_shell_call takes a slot first and refuses at once when
 * none is free. It then moves the slot and the reply into shared owners, so the task posted to the
 * blocking pool can run the service, give the slot back and only then settle the reply.
 */
#include "shell_calls/shell_calls.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "runtime/runtime.h"
#include "shell_calls/shell_http.h"

namespace kavo::shell_calls {
namespace {

// Number of ServiceSlot objects that currently hold a place; shared by every caller in the
// process.
std::atomic<size_t> g_in_flight{0};

}  // namespace

bool is_shell_service(std::string_view name) {
  return name == kHttpFetch || name == kReadTextFile || name == kWriteTextFile;
}

ServiceSlot::~ServiceSlot() {
  // Only a slot that still holds its place gives it back; a moved-from slot has held_ false, so
  // each taken place is counted down exactly once.
  if (held_) g_in_flight.fetch_sub(1);
}

Result<ServiceSlot> take_service_slot(const ShellLimits& limits) {
  size_t running = g_in_flight.load();
  // On a lost race compare_exchange_weak reloads `running`, so the limit is checked again against
  // the fresh count and the counter never passes it; with max_in_flight 4 and 4 running, the call
  // fails without incrementing.
  do {
    if (running >= limits.max_in_flight) return fail(std::string(kTooManyCalls));
  } while (!g_in_flight.compare_exchange_weak(running, running + 1));
  return ServiceSlot();
}

Result<Json> run_shell_service(std::string_view name, const Json& args, const ShellFolders& folders,
                               const ShellLimits& limits) {
  if (name == kHttpFetch) return shell_http_fetch(args, limits);
  if (name == kReadTextFile) return shell_read_text_file(args, folders, limits);
  if (name == kWriteTextFile) return shell_write_text_file(args, folders, limits);
  return fail(fmt::format("The shell has no function {}", name));
}

void serve_shell_call(std::string name, Json args, bridge::Reply reply, const ShellLimits& limits) {
  auto slot = take_service_slot(limits);
  if (!slot) {
    reply.settle(fail(std::move(slot.error())));
    return;
  }
  // They wait on the network and the disk: never on the window's thread.
  auto held = std::make_shared<ServiceSlot>(std::move(*slot));
  auto pending = std::make_shared<bridge::Reply>(std::move(reply));
  runtime::blocking_pool().post(
      [held, pending, name = std::move(name), args = std::move(args), limits]() mutable {
        Result<Json> answer;
        try {
          auto folders = shell_folders();
          answer = folders ? run_shell_service(name, args, *folders, limits)
                           : Result<Json>(fail(std::move(folders.error())));
        } catch (const std::exception& error) {
          answer = fail(fmt::format("The shell's {} failed: {}", name, error.what()));
        }
        // The place is free again before the page hears the answer and calls again.
        held.reset();
        pending->settle(std::move(answer));
      });
}

}  // namespace kavo::shell_calls
