#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/engine_env.h"
#include "platform/linux/system_calls.h"

namespace kavo::platform {
namespace {

using linux_calls::system_text;

// Syncs a file or folder; the descriptor is closed on every path.
int sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

Status replace_executable_and_restart(const std::filesystem::path& new_build,
                                      const std::filesystem::path& exe) {
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0)
    return fail("cannot read the launcher's executable: " + system_text(errno));

  {
    int fd = ::open(new_build.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open the new build: " + system_text(errno));
    struct stat built {};
    int error = 0;
    if (::fstat(fd, &built) != 0)
      error = errno;
    else if (!S_ISREG(built.st_mode))
      error = EINVAL;
    // Only the permission bits: a set-id bit must never come along with a download.
    else if (::fchmod(fd, running.st_mode & 0777) != 0)
      error = errno;
    else if (::fsync(fd) != 0)
      error = errno;
    ::close(fd);
    if (error != 0) return fail("cannot prepare the new build: " + system_text(error));
  }

  // Refused here (a file system mounted noexec, say), the running build is still untouched.
  if (::access(new_build.c_str(), X_OK) != 0)
    return fail("the new build cannot be started: " + system_text(errno));
  if (::rename(new_build.c_str(), exe.c_str()) != 0)
    return fail("cannot put the new build in place: " + system_text(errno));
  // The rename itself must survive a crash right after the restart.
  sync_path(exe.parent_path(), O_RDONLY | O_DIRECTORY);

  // The new build starts as a fresh launcher would: exec keeps the calling thread's signal
  // mask (a pool thread may block signals) and the signals ignored here, and this process's
  // descriptors are none of its business.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::fflush(nullptr);

  const std::string path = exe.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ProgramEnvironment environment;
  ::execve(path.c_str(), argv, environment.pointers());
  return fail("cannot start the new build: " + system_text(errno));
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void end_process_now(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace kavo::platform
