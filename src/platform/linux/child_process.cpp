// Starting the game client and waiting for its end: posix_spawn, and a pidfd watched by the
// runtime's reactor, so a running game holds no thread.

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
#include <utility>

#include "platform/linux/system_calls.h"
#include "platform/process.h"

extern char** environ;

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

}  // namespace

Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (int rc = prepare(setup); rc != 0) return fail(system_text(rc));

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is taken as it is. glibc reports a failed exec
  // (missing file, no permission) here, as the call's result.
  int rc =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return fail(system_text(rc));
  // The child cannot be reaped by anyone but us, so its pid is still its own here.
  // By system call: glibc's declaration of pidfd_open lacks C linkage for C++ callers.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

runtime::Task<Result<std::uint32_t>> ChildProcess::wait_for_exit() {
  if (pidfd_ < 0) co_return fail("cannot watch the game process");
  // The reactor owns (and closes) a copy, so the descriptor is closed once whatever happens to
  // this coroutine.
  int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return fail(system_text(errno));
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, watched);
  asio::error_code error;
  // A pidfd turns readable when its process has ended.
  co_await ended.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(error.message());

  siginfo_t info{};
  // WNOWAIT: read the status but leave the process unreaped until reap().
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) co_return fail(system_text(errno));
  }
  if (info.si_code == CLD_EXITED) co_return static_cast<std::uint32_t>(info.si_status);
  co_return static_cast<std::uint32_t>(128 + info.si_status);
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
