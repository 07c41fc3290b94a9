#include "platform/linux/window_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/system_calls.h"
#include "platform/window_messages.h"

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

Result<std::filesystem::path> private_folder() {
  std::filesystem::path folder = window_folder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot make {}: {}", folder.string(), system_text(errno)));
  // Checked after the fact: whoever made it, it must be ours alone. In a shared temporary
  // folder another user may have placed a folder or a link of that name first.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return fail(fmt::format("cannot examine {}: {}", folder.string(), system_text(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
  if (info.st_uid != ::geteuid())
    return fail(fmt::format("{} belongs to another user", folder.string()));
  if ((info.st_mode & 077) != 0)
    return fail(fmt::format("{} is open to other users", folder.string()));
  return folder;
}

Result<int> listen_at(const std::filesystem::path& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path))
    return fail(fmt::format("the socket path {} is too long", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("cannot make a socket: " + system_text(errno));
  // A launcher that ended without cleaning up may have left a socket of this very name.
  ::unlink(text.c_str());
  std::string failure;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    failure = fmt::format("cannot bind {}: {}", text, system_text(errno));
  else if (::chmod(text.c_str(), 0600) != 0)
    failure = fmt::format("cannot protect {}: {}", text, system_text(errno));
  else if (::listen(fd, backlog) != 0)
    failure = fmt::format("cannot listen on {}: {}", text, system_text(errno));
  if (!failure.empty()) {
    ::close(fd);
    ::unlink(text.c_str());
    return fail(failure);
  }
  return fd;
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
    return Accepted{fd, static_cast<std::uint32_t>(peer.pid)};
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
}  // namespace kavo::platform
