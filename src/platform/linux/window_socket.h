#pragma once

// The socket side of the Linux window layer: the private folder, a window's listening socket,
// accepting peers with the kernel's word on who they are, and bounded frame writes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace kavo::platform::window_socket {

// Makes the window folder (0700) when missing and checks that it is a real folder of this user
// that nobody else may enter; the folder's path, or why it cannot be used.
Result<std::filesystem::path> private_folder();

// A non-blocking listening socket bound at `path` (mode 0600); a stale file of that name is
// replaced. The descriptor, or the cause.
Result<int> listen_at(const std::filesystem::path& path, int backlog);

struct Accepted {
  int fd = -1;  // non-blocking, close-on-exec
  std::uint32_t pid = 0;
};

// Accepts one waiting connection. None when nobody waits. A peer whose credentials cannot be
// read or whose user is not ours is closed here and the next one is tried.
std::optional<Accepted> accept_peer(int listen_fd);

// Writes `first` then `second` completely to a non-blocking socket, waiting for room until
// `deadline`. False on a timeout, a closed peer or any error; the stream is then cut mid-frame
// and the caller must not write to it again.
bool write_until(int fd, std::string_view first, std::string_view second,
                 std::chrono::steady_clock::time_point deadline);

// Reads what is there now into `buffer`: the byte count, 0 at the end of the stream, -1 when
// nothing is waiting, -2 on an error.
ssize_t read_some(int fd, char* buffer, std::size_t size);

}  // namespace kavo::platform::window_socket
