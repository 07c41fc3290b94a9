// The window layer on Linux: a window is a listening Unix-domain socket, each connection a peer
// window. Every window has a reader thread of its own: it accepts a connection the moment it
// arrives (and learns then which process made it), reads every socket of the window, hands
// replies to the sends that wait for them and queues copy-data; it never takes another lock for
// long, never writes and never waits for a peer. Each peer's copy-data goes to the window
// procedure on a thread of that peer's own, started with its first message and kept while the
// peer stays, so a send from the procedure waits on its own peer only.

#include "platform/window_messages.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/system_calls.h"
#include "platform/linux/window_socket.h"
#include "platform/process.h"
#include "platform/window_wire.h"

namespace kavo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using linux_calls::system_text;

// A copy-data message from a peer, waiting for the window procedure.
struct SentMessage {
  std::uint32_t sequence = 0;
  std::uint64_t id = 0;
  std::string payload;
};

// A connection to one of our windows: a window of the peer's.
struct Peer {
  Peer(WindowHandle handle, WindowHandle window, const window_socket::Accepted& accepted)
      : handle(handle),
        window(window),
        fd(accepted.fd),
        pid(accepted.pid),
        pidfd(accepted.pidfd),
        start_time(accepted.start_time) {}
  ~Peer() {
    ::close(fd);
    if (pidfd >= 0) ::close(pidfd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const WindowHandle handle;
  const WindowHandle window;  // ours, which it connected to
  const int fd;
  // The process that connected, as the kernel reported it: its pid, its pidfd (-1 where the
  // kernel has none to give) and its start time (0: not told apart from a later holder).
  const std::uint32_t pid;
  const int pidfd;
  const std::uint64_t start_time;

  // The reader thread only.
  std::string input;        // bytes of a frame still arriving
  bool identified = false;  // it has sent a whole frame
  Clock::time_point identify_by;

  // Under the window's lock.
  std::deque<SentMessage> inbox;
  std::size_t queued_bytes = 0;
  std::size_t queued_messages = 0;
  bool handling = false;  // a thread of its own hands the inbox to the procedure
  bool dropped = false;
  std::condition_variable arrived;  // the inbox has grown, or the peer was dropped

  std::mutex write_lock;  // one frame at a time on the stream
  std::atomic<std::uint32_t> next_sequence{1};

  // Sends waiting for their reply, by sequence number; the reply's result once it came.
  std::mutex reply_lock;
  std::condition_variable replied;
  std::map<std::uint32_t, std::optional<std::int64_t>> awaited;
  bool closed = false;
};

struct ThreadQueue;

struct Window : std::enable_shared_from_this<Window> {
  ~Window() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  WindowHandle handle = 0;
  WindowProc procedure = nullptr;
  std::string class_name;
  std::filesystem::path socket_path;
  std::shared_ptr<ThreadQueue> queue;  // of the thread that owns it
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;  // wakes the reader
  std::atomic<bool> stopping{false};
  std::thread reader;

  // The reader only (and the owning thread once the reader has stopped).
  std::unordered_map<WindowHandle, std::shared_ptr<Peer>> by_handle;
  window_socket::QueueWatch watch;
  std::atomic<bool> accepting{true};  // the listening socket is watched

  // Its peers and what they queued; the peers' handling threads.
  std::mutex lock;
  std::vector<std::shared_ptr<Peer>> peers;
  std::size_t handlers = 0;
  std::condition_variable handlers_done;
  std::atomic<std::size_t> queued_bytes{0};  // written under the lock
};

// The posted messages of one thread and the windows it owns.
struct ThreadQueue {
  std::vector<std::shared_ptr<Window>> windows;  // the owning thread only

  std::mutex lock;  // posted messages and the quit flag come from other threads too
  std::condition_variable posted_or_quit;
  std::deque<Message> posted;
  bool quit = false;
};

thread_local std::shared_ptr<ThreadQueue> t_queue;

// Every class, window and peer of the process, so any thread can find a handle.
struct Registry {
  std::mutex lock;
  std::map<std::string, WindowProc, std::less<>> classes;
  std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows;
  std::unordered_map<WindowHandle, std::shared_ptr<Peer>> peers;
  WindowLimits limits;
  std::atomic<WindowHandle> next_handle{1};
};

// Never destroyed: a window thread may still look a handle up while the process ends.
Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

#ifdef KAVO_TESTING
std::atomic<bool> accepting_held{false};
#endif

bool accepting_is_held() {
#ifdef KAVO_TESTING
  return accepting_held.load();
#else
  return false;
#endif
}

WindowLimits current_limits() {
  std::lock_guard guard(registry().lock);
  return registry().limits;
}

std::shared_ptr<Window> find_window(WindowHandle handle) {
  std::lock_guard guard(registry().lock);
  auto it = registry().windows.find(handle);
  return it == registry().windows.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> find_peer(WindowHandle handle) {
  std::lock_guard guard(registry().lock);
  auto it = registry().peers.find(handle);
  return it == registry().peers.end() ? nullptr : it->second;
}

void wake(const Window& window) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(window.wake_fd, &one, sizeof(one));
}

// Marks a peer gone: every send waiting for it ends with 0, and nothing more is written.
void close_peer_stream(Peer& peer) {
  ::shutdown(peer.fd, SHUT_RDWR);
  {
    std::lock_guard guard(peer.reply_lock);
    peer.closed = true;
  }
  peer.replied.notify_all();
}

bool stream_open(Peer& peer) {
  std::lock_guard guard(peer.reply_lock);
  return !peer.closed;
}

// Writes one frame; on failure the stream is cut and the peer counts as gone.
bool write_frame(Peer& peer, std::string_view head, std::string_view payload,
                 Clock::time_point deadline) {
  std::lock_guard guard(peer.write_lock);
  if (window_socket::write_until(peer.fd, head, payload, deadline)) return true;
  close_peer_stream(peer);
  return false;
}

// ---- a peer's own thread ----

// Hands a peer's copy-data to the window procedure one message at a time and answers each,
// waiting for the next while the peer stays, until it is cut off. The thread lasts as long as
// the peer, so a request costs no thread's start.
void handle_peer(const std::shared_ptr<Window>& window, const std::shared_ptr<Peer>& peer) {
  for (;;) {
    // A peer cut off (a send to it timed out, or a reply could not be written) is handed
    // nothing more: the reader sees its end and discards the rest.
    const bool open = stream_open(*peer);
    SentMessage message;
    {
      std::unique_lock guard(window->lock);
      if (open) {
        peer->arrived.wait(guard, [&] { return peer->dropped || !peer->inbox.empty(); });
      }
      if (!open || peer->dropped || peer->inbox.empty()) {
        peer->handling = false;
        if (--window->handlers == 0) window->handlers_done.notify_all();
        return;
      }
      message = std::move(peer->inbox.front());
      peer->inbox.pop_front();
      peer->queued_messages -= 1;
      peer->queued_bytes -= message.payload.size();
      window->queued_bytes -= message.payload.size();
    }
    CopyData data{message.id, message.payload};
    std::int64_t result = window->procedure(window->handle, WM_COPYDATA, peer->handle, &data);
    if (!stream_open(*peer)) continue;
    wire::HeaderBytes reply = wire::encode_reply(message.sequence, result, window->handle);
    write_frame(*peer, std::string_view(reply.data(), reply.size()), {},
                Clock::now() + current_limits().write_timeout);
  }
}

// Starts a peer's handling thread. False when no thread can be started.
bool start_handling(const std::shared_ptr<Window>& window, const std::shared_ptr<Peer>& peer) {
  try {
    std::thread([window, peer] { handle_peer(window, peer); }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard guard(window->lock);
    peer->handling = false;
    if (--window->handlers == 0) window->handlers_done.notify_all();
    return false;
  }
}

// ---- the reader ----

// Cuts a peer off: what it sent that was not handled yet is discarded, then its stream is
// closed (which ends the sends waiting for it). The reader's thread, or the owner's once the
// reader has stopped.
void drop_peer(Window& window, const std::shared_ptr<Peer>& peer) {
  ::epoll_ctl(window.epoll_fd, EPOLL_CTL_DEL, peer->fd, nullptr);
  {
    std::lock_guard guard(window.lock);
    std::erase(window.peers, peer);
    peer->inbox.clear();
    window.queued_bytes -= peer->queued_bytes;
    peer->queued_bytes = 0;
    peer->queued_messages = 0;
    peer->dropped = true;
  }
  peer->arrived.notify_all();
  close_peer_stream(*peer);
  window.by_handle.erase(peer->handle);
  std::lock_guard guard(registry().lock);
  registry().peers.erase(peer->handle);
}

// Keeps the window's queue within its limit by cutting off the peers that queued the most.
// False when `sender` itself was the one to go (the caller drops it).
bool keep_window_within(Window& window, const std::shared_ptr<Peer>& sender,
                        const WindowLimits& limits) {
  for (;;) {
    std::shared_ptr<Peer> heaviest;
    {
      std::lock_guard guard(window.lock);
      if (window.queued_bytes <= limits.max_queued_bytes_per_window) return true;
      auto it = std::ranges::max_element(
          window.peers, {}, [](const std::shared_ptr<Peer>& p) { return p->queued_bytes; });
      if (it != window.peers.end()) heaviest = *it;
    }
    if (!heaviest || heaviest == sender) return false;
    drop_peer(window, heaviest);
  }
}

void route_reply(Peer& peer, std::uint32_t sequence, std::int64_t result) {
  {
    std::lock_guard guard(peer.reply_lock);
    auto it = peer.awaited.find(sequence);
    // A reply nobody waits for any more (it came after the timeout) is dropped.
    if (it == peer.awaited.end() || it->second) return;
    it->second = result;
  }
  peer.replied.notify_all();
}

// Takes every whole frame out of the peer's input. False when the peer broke the protocol or
// sent more than the window can queue: it is then dropped.
bool take_frames(Window& window, const std::shared_ptr<Peer>& peer, const WindowLimits& limits) {
  std::string& input = peer->input;
  std::size_t at = 0;
  bool good = true;
  bool start = false;
  {
    // What one read brought is queued at once, so a flood is measured as it came.
    std::lock_guard guard(window.lock);
    while (input.size() - at >= wire::kHeaderBytes) {
      Result<wire::FrameHeader> header =
          wire::decode_header(std::string_view(input).substr(at, wire::kHeaderBytes));
      if (!header) {
        good = false;
        break;
      }
      if (input.size() - at - wire::kHeaderBytes < header->length) break;
      std::string_view payload =
          std::string_view(input).substr(at + wire::kHeaderBytes, header->length);
      at += wire::kHeaderBytes + header->length;
      peer->identified = true;
      if (header->kind == wire::FrameKind::Reply) {
        route_reply(*peer, header->sequence, static_cast<std::int64_t>(header->value));
        continue;
      }
      if (peer->queued_messages + 1 > limits.max_queued_messages_per_peer ||
          peer->queued_bytes + payload.size() > limits.max_queued_bytes_per_peer) {
        good = false;
        break;
      }
      peer->queued_messages += 1;
      peer->queued_bytes += payload.size();
      window.queued_bytes += payload.size();
      peer->inbox.push_back(SentMessage{header->sequence, header->value, std::string(payload)});
    }
    if (good && !peer->inbox.empty() && !peer->handling) {
      peer->handling = true;
      window.handlers += 1;
      start = true;
    }
  }
  if (!start) peer->arrived.notify_all();
  input.erase(0, at);
  if (!good) return false;
  if (start && !start_handling(window.shared_from_this(), peer)) return false;
  return keep_window_within(window, peer, limits);
}

void read_peer(Window& window, const std::shared_ptr<Peer>& peer, const WindowLimits& limits) {
  constexpr std::size_t kChunk = 64 * 1024;
  // Level-triggered: what is left after a turn brings the peer back, after the others.
  constexpr int kChunksPerTurn = 16;
  char buffer[kChunk];
  for (int turn = 0; turn < kChunksPerTurn; ++turn) {
    ssize_t n = window_socket::read_some(peer->fd, buffer, sizeof(buffer));
    if (n == -1) return;  // nothing more now
    if (n <= 0) {         // the end of the stream, or an error
      drop_peer(window, peer);
      return;
    }
    peer->input.append(buffer, static_cast<std::size_t>(n));
    if (!take_frames(window, peer, limits)) {
      drop_peer(window, peer);
      return;
    }
    // A short read took all there was; asking again would only hear "nothing more".
    if (static_cast<std::size_t>(n) < sizeof(buffer)) return;
  }
}

void accept_peers(Window& window, const WindowLimits& limits) {
  while (std::optional<window_socket::Accepted> accepted =
             window_socket::accept_peer(window.listen_fd, window.watch)) {
    if (window.by_handle.size() >= limits.max_peers) {
      ::close(accepted->fd);
      if (accepted->pidfd >= 0) ::close(accepted->pidfd);
      continue;
    }
    auto peer =
        std::make_shared<Peer>(registry().next_handle.fetch_add(1), window.handle, *accepted);
    peer->identify_by = Clock::now() + limits.identify_timeout;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = peer->handle;
    if (::epoll_ctl(window.epoll_fd, EPOLL_CTL_ADD, peer->fd, &event) != 0) continue;
    window.by_handle.emplace(peer->handle, peer);
    {
      std::lock_guard guard(window.lock);
      window.peers.push_back(peer);
    }
    std::lock_guard guard(registry().lock);
    registry().peers.emplace(peer->handle, std::move(peer));
  }
}

// Connections that have not sent a whole frame in time are closed; the time until the next
// one is due (-1: none waits).
int drop_silent_peers(Window& window) {
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Peer>> silent;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [handle, peer] : window.by_handle) {
    if (peer->identified) continue;
    if (peer->identify_by <= now)
      silent.push_back(peer);
    else
      next = std::min(next, peer->identify_by);
  }
  for (const auto& peer : silent) drop_peer(window, peer);
  if (next == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
}

// Watches the listening socket or leaves it alone (while accepting is held).
void watch_listening(Window& window, bool watched) {
  if (window.accepting == watched) return;
  epoll_event event{};
  event.events = watched ? std::uint32_t{EPOLLIN} : 0u;
  event.data.u64 = window.handle;
  ::epoll_ctl(window.epoll_fd, EPOLL_CTL_MOD, window.listen_fd, &event);
  window.accepting = watched;
}

// The reader's thread, until the window is destroyed.
void run_reader(Window& window) {
  // Without pidfds a connection is trusted only when its process started before the queue was
  // last seen empty: looked at every clock tick, that moment stays recent.
  static const int kTickMs = static_cast<int>(1000 / ::sysconf(_SC_CLK_TCK));
  constexpr int kEvents = 16;
  epoll_event events[kEvents];
  int silent_due_ms = -1;
  while (!window.stopping) {
    int timeout_ms = silent_due_ms;
    if (!accepting_is_held() && !window_socket::peer_pidfds_in_use() &&
        (timeout_ms < 0 || timeout_ms > kTickMs))
      timeout_ms = kTickMs;
    int n = ::epoll_wait(window.epoll_fd, events, kEvents, timeout_ms);
    if (window.stopping) return;
    const WindowLimits limits = current_limits();
    const bool held = accepting_is_held();
    watch_listening(window, !held);
    bool arrived = false;
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = events[i].data.u64;
      if (key == 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t drained = ::read(window.wake_fd, &count, sizeof(count));
      } else if (key == window.handle) {
        arrived = true;
      } else if (auto peer = window.by_handle.find(key); peer != window.by_handle.end()) {
        std::shared_ptr<Peer> reading = peer->second;
        read_peer(window, reading, limits);
      }
    }
    if (!held && (arrived || !window_socket::peer_pidfds_in_use())) accept_peers(window, limits);
    silent_due_ms = drop_silent_peers(window);
  }
}

void stop_reader(Window& window) {
  window.stopping = true;
  wake(window);
  if (window.reader.joinable()) window.reader.join();
}

std::shared_ptr<Window> window_of_thread(ThreadQueue& queue, WindowHandle handle) {
  for (const auto& window : queue.windows) {
    if (window->handle == handle) return window;
  }
  return nullptr;
}

}  // namespace

// ---- classes ----

bool class_exists(std::string_view class_name) {
  std::lock_guard guard(registry().lock);
  return registry().classes.contains(class_name);
}

bool register_class(std::string_view class_name, WindowProc procedure) {
  if (procedure == nullptr) return false;
  std::lock_guard guard(registry().lock);
  return registry().classes.emplace(std::string(class_name), procedure).second;
}

bool unregister_class(std::string_view class_name) {
  std::lock_guard guard(registry().lock);
  for (const auto& [handle, window] : registry().windows) {
    if (window->class_name == class_name) return false;
  }
  auto it = registry().classes.find(class_name);
  if (it == registry().classes.end()) return false;
  registry().classes.erase(it);
  return true;
}

// ---- windows ----

Result<WindowHandle> create_window(std::string_view class_name, std::string_view title) {
  WindowProc procedure = nullptr;
  {
    std::lock_guard guard(registry().lock);
    auto it = registry().classes.find(class_name);
    if (it == registry().classes.end())
      return fail(fmt::format("the window class {} is not registered", class_name));
    procedure = it->second;
  }
  Result<OpenFile> folder = window_socket::private_folder();
  if (!folder) return fail(folder.error());

  auto window = std::make_shared<Window>();
  window->handle = registry().next_handle.fetch_add(1);
  window->procedure = procedure;
  window->class_name = std::string(class_name);
  window->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  window->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (window->epoll_fd < 0 || window->wake_fd < 0)
    return fail("cannot make the window's reader: " + system_text(errno));
  const std::string name =
      fmt::format("{}.{}.{}.{}", class_name, title, ::getpid(), window->handle);
  window->socket_path = window_folder() / name;
  // No connection to it can be older than the socket.
  window->watch.empty_since_ns = window_socket::boot_clock_ns();
  Result<int> listening = window_socket::listen_in(*folder, name, current_limits().listen_backlog);
  if (!listening) return fail(listening.error());
  window->listen_fd = *listening;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.u64 = 0;
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.u64 = window->handle;
  if (::epoll_ctl(window->epoll_fd, EPOLL_CTL_ADD, window->wake_fd, &wake_event) != 0 ||
      ::epoll_ctl(window->epoll_fd, EPOLL_CTL_ADD, window->listen_fd, &listen_event) != 0) {
    std::string cause = system_text(errno);
    ::unlinkat(folder->descriptor(), name.c_str(), 0);
    return fail("cannot watch the window's socket: " + cause);
  }
  try {
    window->reader = std::thread([reading = window.get()] { run_reader(*reading); });
  } catch (const std::system_error& e) {
    ::unlinkat(folder->descriptor(), name.c_str(), 0);
    return fail(fmt::format("cannot start the window's reader: {}", e.what()));
  }

  if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
  window->queue = t_queue;
  t_queue->windows.push_back(window);
  std::lock_guard guard(registry().lock);
  registry().windows.emplace(window->handle, window);
  return window->handle;
}

bool destroy_window(WindowHandle handle) {
  if (!t_queue) return false;
  ThreadQueue& queue = *t_queue;
  std::shared_ptr<Window> window = window_of_thread(queue, handle);
  if (!window) return false;
  {
    std::lock_guard guard(registry().lock);
    registry().windows.erase(handle);
  }
  stop_reader(*window);
  ::unlink(window->socket_path.c_str());
  ::close(std::exchange(window->listen_fd, -1));
  std::vector<std::shared_ptr<Peer>> peers;
  for (const auto& [peer_handle, peer] : window->by_handle) peers.push_back(peer);
  for (const auto& peer : peers) drop_peer(*window, peer);
  {
    // Their sends have ended with the streams; what a procedure still does is let finish.
    std::unique_lock guard(window->lock);
    window->handlers_done.wait(guard, [&] { return window->handlers == 0; });
  }
  std::erase(queue.windows, window);
  if (queue.windows.empty()) t_queue.reset();
  return true;
}

// ---- the message loop ----

int get_message(Message& message) {
  if (!t_queue || t_queue->windows.empty()) return -1;
  ThreadQueue& queue = *t_queue;
  std::unique_lock guard(queue.lock);
  queue.posted_or_quit.wait(guard, [&] { return queue.quit || !queue.posted.empty(); });
  if (queue.quit) {
    queue.quit = false;
    return 0;
  }
  message = queue.posted.front();
  queue.posted.pop_front();
  return 1;
}

std::int64_t dispatch_message(const Message& message) {
  std::shared_ptr<Window> window = find_window(message.window);
  if (!window) return 0;
  return window->procedure(message.window, message.message, message.wparam, nullptr);
}

std::int64_t default_window_proc(WindowHandle, std::uint32_t, std::uint64_t, const CopyData*) {
  return 0;
}

bool post_message(WindowHandle handle, std::uint32_t message, std::uint64_t wparam) {
  std::shared_ptr<Window> window = find_window(handle);
  if (!window) return false;
  {
    std::lock_guard guard(window->queue->lock);
    window->queue->posted.push_back(Message{handle, message, wparam});
  }
  window->queue->posted_or_quit.notify_all();
  return true;
}

void post_quit_message(int) {
  if (!t_queue) return;
  {
    std::lock_guard guard(t_queue->lock);
    t_queue->quit = true;
  }
  t_queue->posted_or_quit.notify_all();
}

// ---- sending ----

std::int64_t send_copy_data(WindowHandle target, WindowHandle from, const CopyData& data,
                            std::chrono::milliseconds timeout) {
  if (data.payload.size() > wire::kMaxPayloadBytes) return 0;
  std::shared_ptr<Peer> peer = find_peer(target);
  if (!peer) return 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::uint32_t sequence = peer->next_sequence.fetch_add(1);
  {
    std::lock_guard guard(peer->reply_lock);
    if (peer->closed) return 0;
    peer->awaited.emplace(sequence, std::nullopt);
  }
  auto take_result = [&]() -> std::int64_t {
    std::lock_guard guard(peer->reply_lock);
    auto it = peer->awaited.find(sequence);
    std::int64_t result = it->second.value_or(0);
    peer->awaited.erase(it);
    return result;
  };
  std::string frame = wire::encode_copy_data(sequence, data.id, from, data.payload);
  if (!write_frame(*peer, frame, {}, deadline)) return take_result();

  // The window's reader hands the reply over; only this thread waits for it.
  auto answered = [&] { return peer->closed || peer->awaited.at(sequence).has_value(); };
  bool timed_out = false;
  {
    std::unique_lock guard(peer->reply_lock);
    timed_out = !peer->replied.wait_until(guard, deadline, answered);
  }
  // A peer that lets a send time out is cut off: its further sends fail at once, and what it
  // sent meanwhile is discarded when the reader sees its end.
  if (timed_out) close_peer_stream(*peer);
  return take_result();
}

// ---- queries ----

std::uint32_t window_process_id(WindowHandle handle) {
  return window_process(handle).pid;
}

WindowProcess window_process(WindowHandle handle) {
  if (std::shared_ptr<Peer> peer = find_peer(handle)) return {peer->pid, peer->start_time};
  if (find_window(handle)) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    return {pid, process_start_time(pid).value_or(0)};
  }
  return {};
}

bool window_process_alive(WindowHandle handle) {
  std::shared_ptr<Peer> peer = find_peer(handle);
  if (!peer) return find_window(handle) != nullptr;
  if (peer->start_time == 0) return false;
  if (peer->pidfd >= 0) return !window_socket::process_has_ended(peer->pidfd);
  return process_start_time(peer->pid).value_or(0) == peer->start_time;
}

std::size_t window_queued_bytes(WindowHandle handle) {
  std::shared_ptr<Window> window = find_window(handle);
  return window ? window->queued_bytes.load() : 0;
}

std::size_t window_peer_count(WindowHandle handle) {
  std::lock_guard guard(registry().lock);
  return static_cast<std::size_t>(std::ranges::count_if(
      registry().peers, [&](const auto& entry) { return entry.second->window == handle; }));
}

bool is_window(WindowHandle handle) {
  std::lock_guard guard(registry().lock);
  return registry().windows.contains(handle) || registry().peers.contains(handle);
}

void set_window_limits(const WindowLimits& limits) {
  std::lock_guard guard(registry().lock);
  registry().limits = limits;
}

#ifdef KAVO_TESTING
void hold_accepting(bool held) {
  accepting_held.store(held);
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard guard(registry().lock);
    for (const auto& [handle, window] : registry().windows) windows.push_back(window);
  }
  for (const auto& window : windows) {
    wake(*window);
    while (window->accepting == held && !window->stopping)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#endif

}  // namespace kavo::platform
