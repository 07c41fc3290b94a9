#pragma once

// The socket side of the Linux window layer: the private folder, a window's listening socket,
// accepting peers with the kernel's word on who they are, and bounded frame writes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/beneath.h"

namespace kavo::platform::window_socket {

// Makes the window folder (0700) when missing and checks that it is a real folder of this user
// that nobody else may enter; the folder opened, or why it cannot be used.
Result<OpenFile> private_folder();

// A non-blocking listening socket named `name` (mode 0600) in the opened `folder`, bound
// through the folder's descriptor so that the folder's path may be of any length; a stale file
// of that name is replaced. The descriptor, or the cause.
Result<int> listen_in(const OpenFile& folder, const std::string& name, int backlog);

struct Accepted {
  int fd = -1;  // non-blocking, close-on-exec
  std::uint32_t pid = 0;
  int pidfd = -1;  // the peer process's pidfd where the kernel gives one (SO_PEERPIDFD)
  std::uint64_t start_time = 0;  // the peer process's start time (0: unknown)
};

// Accepts one waiting connection. None when nobody waits. A peer whose credentials cannot be
// read, whose user is not ours, or whose process has already gone is closed here and the next
// one is tried.
std::optional<Accepted> accept_peer(int listen_fd);

// Whether the process of a pidfd has ended.
bool process_has_ended(int pidfd);

// Writes `first` then `second` completely to a non-blocking socket, waiting for room until
// `deadline`. False on a timeout, a closed peer or any error; the stream is then cut mid-frame
// and the caller must not write to it again.
bool write_until(int fd, std::string_view first, std::string_view second,
                 std::chrono::steady_clock::time_point deadline);

// Reads what is there now into `buffer`: the byte count, 0 at the end of the stream, -1 when
// nothing is waiting, -2 on an error.
ssize_t read_some(int fd, char* buffer, std::size_t size);

}  // namespace kavo::platform::window_socket
