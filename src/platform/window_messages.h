#pragma once

// Window classes, hidden windows with a message loop on their own thread, posted messages and
// synchronous copy-data messages to other processes' windows: what the client bridge needs of
// a window system, and no more.
//
// On Linux (linux/window_messages*.cpp) a window is a listening Unix-domain socket in a private
// folder, named after its class, its title, the launcher's pid and its handle; every
// connection to it is a peer window of its own; messages travel as the frames of
// platform/window_wire.h. The process that owns a peer is the one the kernel reports for the
// connection (SO_PEERCRED), learnt the moment the connection arrives and held by a pidfd
// (SO_PEERPIDFD) where the kernel gives them, else by its start time alone; peers of another
// user are refused. docs/client-bridge.md has the format, how a client finds the socket and
// what the launcher can tell of a peer on each kind of kernel.
//
// Threads: a window belongs to the thread that created it, which takes its posted messages
// with get_message/dispatch_message and destroys it. Each window has a reader thread of its own
// that accepts and reads its peers and waits for nothing else. Copy-data messages from a peer
// are handed to the window procedure on a thread of that peer's own, one at a time and in the
// order sent, and the procedure's result goes back to the peer: a peer that is slow to answer
// holds up only itself, and the procedure must be safe to call from several threads at once.
// post_message, send_copy_data and the queries may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace kavo::platform {

// A window of ours or a peer's; 0 is none. Handles are never reused within a process, so a
// stale handle reaches nothing.
using WindowHandle = std::uint64_t;

inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
inline constexpr std::uint32_t WM_USER = 0x0400;

// The contents of a copy-data message: `id` is dwData, `payload` cbData/lpData.
struct CopyData {
  std::uint64_t id = 0;
  std::string_view payload;
};

// A window procedure. `copy_data` is set for WM_COPYDATA (then `wparam` is the sending peer's
// window) and null for every other message.
using WindowProc = std::int64_t (*)(WindowHandle window, std::uint32_t message,
                                    std::uint64_t wparam, const CopyData* copy_data);

// A posted message as get_message hands it out.
struct Message {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
};

struct WindowLimits {
  // Peers one window serves at once; a further connection is closed at once.
  std::size_t max_peers = 64;
  // Copy-data received from one peer and not handled yet; a peer that sends more before the
  // window has caught up is disconnected.
  std::size_t max_queued_bytes_per_peer = std::size_t{4} << 20;
  std::size_t max_queued_messages_per_peer = 64;
  // Copy-data received from all peers of one window and not handled yet; past it the peers
  // that queued the most are disconnected until the rest fits.
  std::size_t max_queued_bytes_per_window = std::size_t{8} << 20;
  int listen_backlog = 16;
  // How long writing one frame may wait for room in a peer that does not read; the peer is
  // disconnected after that.
  std::chrono::milliseconds write_timeout{5000};
  // How long a new connection may take to send its first whole frame; one that has not by then
  // is disconnected, so connections that never speak hold the places of peers no longer.
  std::chrono::milliseconds identify_timeout{5000};
};

// The process-wide class registry. A class name maps to its window procedure.
bool class_exists(std::string_view class_name);
bool register_class(std::string_view class_name, WindowProc procedure);
// Fails while a window of the class exists.
bool unregister_class(std::string_view class_name);

// Creates a hidden window of a registered class for the calling thread. Fails with the cause
// (no such class, the private folder is unsafe or cannot be made, the socket cannot be bound).
Result<WindowHandle> create_window(std::string_view class_name, std::string_view title);

// Destroys a window of the calling thread: its socket goes away and its peers are
// disconnected; a send waiting for one of them ends with 0. Returns once no call of the window
// procedure for a peer runs any more. False for a handle that is no window of this thread.
bool destroy_window(WindowHandle window);

// Waits for the next posted message (or quit) for the windows of the calling thread. Answers 1
// with a message, 0 after post_quit_message, -1 when the thread has no window.
int get_message(Message& message);

// Calls the window procedure of a posted message's window; 0 when the window is gone.
std::int64_t dispatch_message(const Message& message);

// The procedure of messages a window does not handle itself: ignores them and answers 0.
std::int64_t default_window_proc(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                 const CopyData* copy_data);

// Queues a message for one of this process's windows. False when `window` is no live window
// of ours (a peer cannot be posted to).
bool post_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam);

// Makes the calling thread's next get_message answer 0.
void post_quit_message(int exit_code);

// Sends a copy-data message to a peer window on behalf of our window `from` and waits until
// the peer has handled it: answers the peer's result, or 0 when the peer is gone, closes, does
// not answer within `timeout`, or the payload is longer than a frame can carry. A peer that
// does not answer in time is disconnected (what it sent meanwhile is discarded). The wait
// holds only the calling thread: the window's other peers are read and served meanwhile.
std::int64_t send_copy_data(WindowHandle target, WindowHandle from, const CopyData& data,
                            std::chrono::milliseconds timeout);

// The process that owns a window (a peer's as the kernel reported it when it connected, ours
// for our own windows); 0 for a handle that is no live window.
std::uint32_t window_process_id(WindowHandle window);

// The same with the process's start time, which tells it apart from a later process that was
// handed the same pid. The start time is 0 for a peer whose process could not be told apart
// from such a later process when it connected: that window's process is not known.
struct WindowProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};
WindowProcess window_process(WindowHandle window);

// Whether the process that owned a window when it connected still runs (by its pidfd, or, where
// the kernel gives none, by its pid's start time): false once it has gone, even when its pid
// has been handed to another process since, and false for a peer whose process is not known.
bool window_process_alive(WindowHandle window);

// Copy-data bytes received by one of our windows and not handed to its procedure yet, and the
// number of peers connected to it.
std::size_t window_queued_bytes(WindowHandle window);
std::size_t window_peer_count(WindowHandle window);

bool is_window(WindowHandle window);

// The folder where windows put their sockets: $XDG_RUNTIME_DIR/kavo-launcher when
// XDG_RUNTIME_DIR is absolute, else kavo-launcher-<uid> in the system's temporary folder. It is
// only named here; create_window makes and checks it.
std::filesystem::path window_folder();

// Replaces the limits (tests).
void set_window_limits(const WindowLimits& limits);

#ifdef KAVO_TESTING
// Test builds only: whether peers are held by a pidfd (as where the kernel has SO_PEERPIDFD) or
// by their start time alone (as where it has not).
void use_peer_pidfd(bool enabled);
// Test builds only: while held, no window accepts a new connection (it waits in the listening
// queue, as behind a reader the machine has not run yet). Returns once every window has
// stopped or resumed accepting.
void hold_accepting(bool held);
#endif

}  // namespace kavo::platform
