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

// The boot clock in nanoseconds: the clock a process's start time is counted on.
std::uint64_t boot_clock_ns();

// What a window's reader knows of its listening queue: the boot-clock time read just before the
// queue was last found empty (at first: before the socket was bound). Every connection accepted
// later was made after that moment.
struct QueueWatch {
  std::uint64_t empty_since_ns = 0;
};

// Whether connections' processes are held by pidfds: whether the kernel gives them
// (SO_PEERPIDFD, Linux 6.5) and, in test builds, whether use_peer_pidfd lets them be used.
bool peer_pidfds_in_use();

struct Accepted {
  int fd = -1;  // non-blocking, close-on-exec
  std::uint32_t pid = 0;
  int pidfd = -1;  // the peer process's pidfd where the kernel gives them
  // The peer process's start time; 0 when its process cannot be told apart from a later holder
  // of its pid (no pidfd, and it did not start clearly before the connection was made).
  std::uint64_t start_time = 0;
};

// Accepts one waiting connection and learns at once which process made it. None when nobody
// waits (then `watch` notes the moment). A peer whose credentials cannot be read, whose user is
// not ours, for which the kernel gives no pidfd although it gives them, or whose process has
// ended already is closed here and the next one is tried.
std::optional<Accepted> accept_peer(int listen_fd, QueueWatch& watch);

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
