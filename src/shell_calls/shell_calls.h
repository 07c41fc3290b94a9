#pragma once

// The shell's own interfaces that do I/O for the page: HTTP requests (shell_http.h) and file
// access (shell_files.h). The window shell hands them the calls of its "kavoShell" channel by
// name and runs them off its main thread; at most ShellLimits::max_in_flight run at once.

#include <string>
#include <string_view>

#include "bridge/reply.h"
#include "core/json.h"
#include "core/result.h"
#include "shell_calls/shell_files.h"
#include "shell_calls/shell_limits.h"

namespace kavo::shell_calls {

inline constexpr std::string_view kTooManyCalls =
    "Too many requests of the page through the shell at once";

// True for the names served here ("http.fetch", "fs.readTextFile", "fs.writeTextFile").
bool is_shell_service(std::string_view name);

// One call's place among those running; the place is given back when it is destroyed.
class ServiceSlot {
 public:
  ServiceSlot(ServiceSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ServiceSlot& operator=(ServiceSlot&&) = delete;
  ServiceSlot(const ServiceSlot&) = delete;
  ~ServiceSlot();

 private:
  friend Result<ServiceSlot> take_service_slot(const ShellLimits& limits);
  ServiceSlot() = default;
  bool held_ = true;
};

// Takes a place without waiting; fails with kTooManyCalls when all are taken.
Result<ServiceSlot> take_service_slot(const ShellLimits& limits = {});

// Runs the call `name` (one of is_shell_service's) and answers it. Blocks.
Result<Json> run_shell_service(std::string_view name, const Json& args, const ShellFolders& folders,
                               const ShellLimits& limits = {});

// What the window shell does with such a call of the page: refuses it at once with
// kTooManyCalls while limits.max_in_flight calls run, else runs it on the blocking pool with the
// folders of this system (shell_folders) and settles `reply` there.
void serve_shell_call(std::string name, Json args, bridge::Reply reply,
                      const ShellLimits& limits = {});

}  // namespace kavo::shell_calls
