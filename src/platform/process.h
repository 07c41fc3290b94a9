#pragma once

// Starting programs and replacing the running one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "runtime/runtime.h"

namespace kavo::platform {

// Puts `new_build` (a verified file in the executable's own folder) in place of the running
// executable `exe` and starts it in this process, with no arguments:
//   1. the new file gets the permission bits of the executable (a download is not executable),
//      and is flushed to disk;
//   2. it is renamed over `exe` in one step (same folder, so the same file system);
//   3. the process image is replaced by the new build (execve), with an unblocked signal mask,
//      every descriptor but the standard three closed, and the environment the launcher was
//      started with (platform/engine_env.h).
// Returns only on failure, with the system's text. A failure in step 1 or 2 leaves the running
// executable untouched; a failure of step 3 leaves the new build in place for the next start.
Status replace_executable_and_restart(const std::filesystem::path& new_build,
                                      const std::filesystem::path& exe);

// A program we started, from its start until it has been reaped.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // never waits; a child that still runs is left to run

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // When it started, as process_start_time read it right after the start (0: unknown).
  std::uint64_t start_time() const { return start_time_; }

  // Waits until the process has ended and answers its exit code (128 + the signal's number
  // when a signal ended it). The wait holds no thread; only when the process cannot be watched
  // that way (no descriptor left) does a blocking-pool thread wait for it instead. The ended
  // process keeps its pid until reap(), so nothing else can take that pid while the caller
  // still acts on it.
  runtime::Task<Result<std::uint32_t>> wait_for_exit();

  // Releases an ended process's pid; does nothing while it still runs.
  void reap();

 private:
  friend Result<ChildProcess> spawn_process(const std::filesystem::path&,
                                            const std::vector<std::string>&);
  ChildProcess(int pid, int pidfd, std::uint64_t start_time)
      : pid_(pid), pidfd_(pidfd), start_time_(start_time) {}

  int pid_ = -1;
  int pidfd_ = -1;  // -1 when no pidfd could be had: the wait then blocks a pool thread
  std::uint64_t start_time_ = 0;
};

// Starts `program` (a path: no PATH search, no shell) with `args` after the program's own name
// as separate arguments. The child inherits the environment (as the launcher was started with
// it: without the engine's variables of platform/engine_env.h), the working folder and the three
// standard streams, and nothing else: every other descriptor is closed, the signal mask is
// empty and every signal has its default action. Fails with the system's text ("No such file
// or directory", "Permission denied").
Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args);

// When the process `pid` started (field 22 of /proc/<pid>/stat, in clock ticks since boot):
// with the pid, it tells a process apart from a later one that got the same pid. None when no
// such process is there.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

#ifdef KAVO_TESTING
// Test builds only: makes watching a started process fail as when no descriptor is left.
enum class ProcessWatchFault { None, PidfdOpen, Reactor };
void set_process_watch_fault(ProcessWatchFault fault);
#endif

// True when `pid` is no running child of this process: it has ended, or was never ours.
bool child_has_ended(std::uint32_t pid);

// A write to a pipe whose reader has gone then fails (EPIPE) rather than ending the process.
// Programs this process starts get the default back.
void ignore_broken_pipes();

// Ends the process at once with `code`, after flushing standard output and error: no static
// destructors run, so threads still inside a transfer cannot trip over torn-down globals.
[[noreturn]] void end_process_now(int code);

}  // namespace kavo::platform
