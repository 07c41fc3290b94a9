#include "platform/linux/window_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/system_calls.h"
#include "platform/process.h"
#include "platform/window_messages.h"

// Not yet in every C library's headers (Linux 6.5).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kavo::platform {

std::filesystem::path window_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return std::filesystem::path(runtime) / "kavo-launcher";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / fmt::format("kavo-launcher-{}", ::geteuid());
}

namespace window_socket {

using linux_calls::system_text;

#ifdef KAVO_TESTING
namespace {
std::atomic<bool> peer_pidfd_enabled{true};
}  // namespace
#endif

Result<OpenFile> private_folder() {
  std::filesystem::path folder = window_folder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot make {}: {}", folder.string(), system_text(errno)));
  // Checked after the fact, on the folder opened (never through a link): whoever made it, it
  // must be ours alone. In a shared temporary folder another user may have placed a folder or a
  // link of that name first.
  OpenFile opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.is_open()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(fmt::format("{} is not a folder", folder.string()));
    return fail(fmt::format("cannot examine {}: {}", folder.string(), system_text(errno)));
  }
  struct stat info {};
  if (::fstat(opened.descriptor(), &info) != 0)
    return fail(fmt::format("cannot examine {}: {}", folder.string(), system_text(errno)));
  if (info.st_uid != ::geteuid())
    return fail(fmt::format("{} belongs to another user", folder.string()));
  if ((info.st_mode & 077) != 0)
    return fail(fmt::format("{} is open to other users", folder.string()));
  return opened;
}

Result<int> listen_in(const OpenFile& folder, const std::string& name, int backlog) {
  const std::string shown = (window_folder() / name).string();
  // Bound through the checked folder's descriptor: the path always fits a socket address,
  // however long the folder's own path is, and it is the very folder that was checked.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = fmt::format("/proc/self/fd/{}/{}", folder.descriptor(), name);
  if (text.size() >= sizeof(address.sun_path))
    return fail(fmt::format("the socket name {} is too long", name));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("cannot make a socket: " + system_text(errno));
  // A launcher that ended without cleaning up may have left a socket of this very name.
  ::unlinkat(folder.descriptor(), name.c_str(), 0);
  std::string failure;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    failure = fmt::format("cannot bind {}: {}", shown, system_text(errno));
  else if (::fchmodat(folder.descriptor(), name.c_str(), 0600, 0) != 0)
    failure = fmt::format("cannot protect {}: {}", shown, system_text(errno));
  else if (::listen(fd, backlog) != 0)
    failure = fmt::format("cannot listen on {}: {}", shown, system_text(errno));
  if (!failure.empty()) {
    ::close(fd);
    ::unlinkat(folder.descriptor(), name.c_str(), 0);
    return fail(failure);
  }
  return fd;
}

bool process_has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) > 0;
}

std::uint64_t boot_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

// Asked once of a connected pair of our own: kernels before 6.5 do not know the option.
bool kernel_gives_peer_pidfds() {
  static const bool given = [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return true;
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    bool known =
        ::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 || errno != ENOPROTOOPT;
    if (pidfd >= 0) ::close(pidfd);
    ::close(pair[0]);
    ::close(pair[1]);
    return known;
  }();
  return given;
}

// Boot-clock nanoseconds as whole clock ticks, the unit of a process's start time, rounded down.
std::uint64_t ticks_of(std::uint64_t ns) {
  static const auto ns_per_tick =
      1'000'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return ns / ns_per_tick;
}

// Learns which process made the connection `fd` (its pid as the kernel reported it at connect
// time); none when the peer is to be refused.
std::optional<Accepted> identify(int fd, std::uint32_t pid, const QueueWatch& watch) {
  Accepted accepted{.fd = fd, .pid = pid};
  if (peer_pidfds_in_use()) {
    // The process itself, not its number. The kernel gives none for a process that has been
    // reaped since it connected: its pid may be another's by now.
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0 || pidfd < 0)
      return std::nullopt;
    std::optional<std::uint64_t> started = process_start_time(pid);
    // The start time read is the process's own only while it still runs.
    if (process_has_ended(pidfd)) {
      ::close(pidfd);
      return std::nullopt;
    }
    accepted.pidfd = pidfd;
    accepted.start_time = started.value_or(0);
    return accepted;
  }
  // Without a pidfd the pid's start time is read now, after the connection was made, and the
  // process that made it may have ended and its pid gone to another since. A process keeps its
  // pid while it exists, so the one now at the pid is the one that connected when it started
  // before the connection was made: before the queue was last seen empty. One that started
  // later, or within the same clock tick, cannot be told apart from a later holder of the pid.
  std::optional<std::uint64_t> started = process_start_time(pid);
  if (started && *started < ticks_of(watch.empty_since_ns)) accepted.start_time = *started;
  return accepted;
}

}  // namespace

bool peer_pidfds_in_use() {
#ifdef KAVO_TESTING
  if (!peer_pidfd_enabled.load()) return false;
#endif
  return kernel_gives_peer_pidfds();
}

std::optional<Accepted> accept_peer(int listen_fd, QueueWatch& watch) {
  for (;;) {
    const std::uint64_t before = boot_clock_ns();
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) watch.empty_since_ns = before;
      return std::nullopt;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
        peer.uid != ::geteuid() || peer.pid <= 0) {
      ::close(fd);
      continue;
    }
    if (std::optional<Accepted> accepted =
            identify(fd, static_cast<std::uint32_t>(peer.pid), watch))
      return accepted;
    ::close(fd);
  }
}

bool write_until(int fd, std::string_view first, std::string_view second,
                 std::chrono::steady_clock::time_point deadline) {
  for (std::string_view part : {first, second}) {
    while (!part.empty()) {
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        part.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd room{fd, POLLOUT, 0};
      int wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      if (::poll(&room, 1, wait) < 0 && errno != EINTR) return false;
    }
  }
  return true;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
}

}  // namespace window_socket

#ifdef KAVO_TESTING
void use_peer_pidfd(bool enabled) {
  window_socket::peer_pidfd_enabled.store(enabled);
}
#endif

}  // namespace kavo::platform
