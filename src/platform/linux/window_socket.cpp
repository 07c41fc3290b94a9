#include "platform/linux/window_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

std::optional<Accepted> accept_peer(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
        peer.uid != ::geteuid() || peer.pid <= 0) {
      ::close(fd);
      continue;
    }
    Accepted accepted{.fd = fd, .pid = static_cast<std::uint32_t>(peer.pid)};
    // The process itself, not its number: a pidfd of the process that connected (kernels
    // without SO_PEERPIDFD leave the start time alone to tell it from a later holder of its pid).
    int pidfd = -1;
    socklen_t pidfd_size = sizeof(pidfd);
    bool want_pidfd = true;
#ifdef KAVO_TESTING
    want_pidfd = peer_pidfd_enabled.load();
#endif
    if (want_pidfd && ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_size) == 0)
      accepted.pidfd = pidfd;
    accepted.start_time = process_start_time(accepted.pid).value_or(0);
    // The start time read is the peer's own only while it still runs; one that has gone
    // already (its pid may be another's by now) is refused.
    if (accepted.pidfd >= 0 && process_has_ended(accepted.pidfd)) {
      ::close(accepted.pidfd);
      ::close(fd);
      continue;
    }
    return accepted;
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
