// Starting the game client and waiting for its end: posix_spawn, and a pidfd watched by the
// runtime's reactor, so a running game holds no thread. When the process cannot be watched
// that way (no descriptor left, say), a blocking wait on the blocking pool takes over.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "platform/engine_env.h"
#include "platform/linux/system_calls.h"
#include "platform/process.h"

namespace kavo::platform {
namespace {

using linux_calls::system_text;

// The spawn attributes and actions, released on every path.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

// A game starts as if from a fresh session: a signal blocked or ignored by one of our threads
// (SIGPIPE, say) is none of its business, and neither are our descriptors (sockets, the log
// file, the bridge's listening socket).
int prepare(SpawnSetup& setup) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &all); rc != 0) return rc;
  if (int rc = posix_spawnattr_setflags(&setup.attributes,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc != 0)
    return rc;
  return posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
}

#ifdef KAVO_TESTING
ProcessWatchFault watch_fault = ProcessWatchFault::None;
#endif

int open_pidfd(pid_t pid) {
#ifdef KAVO_TESTING
  if (watch_fault == ProcessWatchFault::PidfdOpen) return -1;
#endif
  // By system call: glibc's declaration of pidfd_open lacks C linkage for C++ callers.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits until the child has ended and reads its exit code without reaping it.
Result<std::uint32_t> exit_code_of(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(system_text(errno));
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return static_cast<std::uint32_t>(128 + info.si_status);
}

// Waits for the pidfd to turn readable (its process has ended) on the runtime's reactor. False
// when the reactor cannot watch it.
runtime::Task<bool> ended_on_reactor(int pidfd) {
#ifdef KAVO_TESTING
  if (watch_fault == ProcessWatchFault::Reactor) co_return false;
#endif
  // The reactor owns (and closes) a copy, so the descriptor is closed once whatever happens to
  // this coroutine.
  int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return false;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> ended;
  try {
    ended.emplace(executor, watched);
  } catch (const std::system_error&) {
    ::close(watched);  // it could not be registered
    co_return false;
  }
  asio::error_code error;
  co_await ended->async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

}  // namespace

#ifdef KAVO_TESTING
void set_process_watch_fault(ProcessWatchFault fault) {
  watch_fault = fault;
}
#endif

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself: the fields follow the last
  // ')'. The start time is field 22, the 20th after the name.
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (int rc = prepare(setup); rc != 0) return fail(system_text(rc));

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ProgramEnvironment environment;
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is taken as it is. glibc reports a failed exec
  // (missing file, no permission) here, as the call's result.
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                         environment.pointers());
  if (rc != 0) return fail(system_text(rc));
  // The child cannot be reaped by anyone but us, so its pid is still its own here. Without a
  // pidfd (no descriptor left) it is waited for on the blocking pool instead.
  int pidfd = open_pidfd(pid);
  return ChildProcess(pid, pidfd, process_start_time(static_cast<std::uint32_t>(pid)).value_or(0));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      start_time_(other.start_time_) {}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

runtime::Task<Result<std::uint32_t>> ChildProcess::wait_for_exit() {
  bool watched = false;
  if (pidfd_ >= 0) watched = co_await ended_on_reactor(pidfd_);
  if (watched) co_return exit_code_of(pid_);
  // Not watchable on the reactor: a blocking-pool thread waits for it instead.
  auto wait = [pid = pid_] { return exit_code_of(pid); };
  co_return co_await runtime::on_blocking_pool(wait);
}

void ChildProcess::reap() {
  if (pid_ <= 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 &&
         errno == EINTR) {
  }
}

bool child_has_ended(std::uint32_t pid) {
  if (pid == 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno != EINTR;  // ECHILD: not ours, or reaped already
  return info.si_pid != 0;  // set only when the child has ended
}

}  // namespace kavo::platform
