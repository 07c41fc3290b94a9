// The window layer on Linux: a window is a listening Unix-domain socket, each connection a peer
// window. The thread that owns a window reads every socket of it itself (epoll), in get_message
// and while it waits inside send_copy_data, so a request's whole round trip needs no other
// thread; a send from another thread writes its frame and sleeps until the owner's reading
// hands it the reply.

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
#include <string>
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

struct ThreadQueue;

// A connection to one of our windows: a window of the peer's.
struct Peer {
  Peer(WindowHandle handle, WindowHandle window, const window_socket::Accepted& accepted,
       ThreadQueue* pump)
      : handle(handle),
        window(window),
        fd(accepted.fd),
        pid(accepted.pid),
        pidfd(accepted.pidfd),
        start_time(accepted.start_time),
        pump(pump) {}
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
  // kernel has none to give) and its start time.
  const std::uint32_t pid;
  const int pidfd;
  const std::uint64_t start_time;
  ThreadQueue* const pump;  // the queue whose thread reads this peer; compared, never followed

  // Touched by the reading thread only.
  std::string input;  // bytes of a frame still arriving
  std::size_t queued_bytes = 0;
  std::size_t queued_messages = 0;

  std::mutex write_lock;  // one frame at a time on the stream
  std::atomic<std::uint32_t> next_sequence{1};

  // Sends waiting for their reply, by sequence number; the reply's result once it came.
  std::mutex reply_lock;
  std::condition_variable replied;
  std::map<std::uint32_t, std::optional<std::int64_t>> awaited;
  bool closed = false;
};

struct Window {
  WindowHandle handle = 0;
  WindowProc procedure = nullptr;
  std::string class_name;
  int listen_fd = -1;
  std::filesystem::path socket_path;
  std::shared_ptr<ThreadQueue> queue;
  std::vector<std::shared_ptr<Peer>> peers;  // the owning thread only
  // Copy-data of its peers waiting for the procedure; written by the owning thread only.
  std::atomic<std::size_t> queued_bytes{0};

  ~Window() {
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

// A copy-data message from a peer, waiting for the window procedure.
struct SentMessage {
  std::shared_ptr<Peer> from;
  std::uint32_t sequence = 0;
  std::uint64_t id = 0;
  std::string payload;
};

// The message queue of one thread and the sockets it reads.
struct ThreadQueue {
  ThreadQueue() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ThreadQueue() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  int epoll_fd = -1;
  int wake_fd = -1;  // written by post_message from other threads

  // The owning thread only.
  std::vector<std::shared_ptr<Window>> windows;
  std::unordered_map<std::uint64_t, std::shared_ptr<Peer>> peers;  // by handle
  std::deque<SentMessage> sent;

  std::mutex lock;  // posted messages and the quit flag come from other threads too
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

// Marks a peer gone: every send waiting for it ends with 0, and nothing more is written.
void close_peer_stream(Peer& peer) {
  ::shutdown(peer.fd, SHUT_RDWR);
  {
    std::lock_guard guard(peer.reply_lock);
    peer.closed = true;
  }
  peer.replied.notify_all();
}

// Writes one frame; on failure the stream is cut and the peer counts as gone.
bool write_frame(Peer& peer, std::string_view head, std::string_view payload,
                 Clock::time_point deadline) {
  std::lock_guard guard(peer.write_lock);
  if (window_socket::write_until(peer.fd, head, payload, deadline)) return true;
  close_peer_stream(peer);
  return false;
}

// ---- reading, on the owning thread ----

std::shared_ptr<Window> window_of_thread(ThreadQueue& queue, WindowHandle handle) {
  for (const auto& window : queue.windows) {
    if (window->handle == handle) return window;
  }
  return nullptr;
}

// Cuts a peer off: its stream is closed and what it sent that was not handled yet is discarded
// at once (nobody is left to answer).
void drop_peer(ThreadQueue& queue, const std::shared_ptr<Peer>& peer) {
  ::epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, peer->fd, nullptr);
  close_peer_stream(*peer);
  queue.peers.erase(peer->handle);
  for (const auto& window : queue.windows) std::erase(window->peers, peer);
  std::erase_if(queue.sent, [&](const SentMessage& message) { return message.from == peer; });
  if (std::shared_ptr<Window> window = window_of_thread(queue, peer->window))
    window->queued_bytes -= peer->queued_bytes;
  peer->queued_bytes = 0;
  peer->queued_messages = 0;
  std::lock_guard guard(registry().lock);
  registry().peers.erase(peer->handle);
}

// Keeps a window's queue within its limit by cutting off the peers that queued the most. False
// when `sender` itself was the one to go (the caller drops it).
bool keep_window_within(ThreadQueue& queue, Window& window, const std::shared_ptr<Peer>& sender,
                        const WindowLimits& limits) {
  while (window.queued_bytes > limits.max_queued_bytes_per_window) {
    auto heaviest = std::ranges::max_element(
        window.peers, {}, [](const std::shared_ptr<Peer>& p) { return p->queued_bytes; });
    if (heaviest == window.peers.end() || *heaviest == sender) return false;
    drop_peer(queue, std::shared_ptr<Peer>(*heaviest));
  }
  return true;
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
bool take_frames(ThreadQueue& queue, const std::shared_ptr<Peer>& peer,
                 const WindowLimits& limits) {
  std::string& input = peer->input;
  std::size_t at = 0;
  bool good = true;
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
    std::shared_ptr<Window> window = window_of_thread(queue, peer->window);
    if (window) window->queued_bytes += payload.size();
    queue.sent.push_back(SentMessage{peer, header->sequence, header->value, std::string(payload)});
    if (window && !keep_window_within(queue, *window, peer, limits)) {
      good = false;
      break;
    }
  }
  input.erase(0, at);
  return good;
}

void read_peer(ThreadQueue& queue, const std::shared_ptr<Peer>& peer, const WindowLimits& limits) {
  constexpr std::size_t kChunk = 64 * 1024;
  // Level-triggered: what is left after a turn brings the peer back, after the others.
  constexpr int kChunksPerTurn = 16;
  char buffer[kChunk];
  for (int turn = 0; turn < kChunksPerTurn; ++turn) {
    ssize_t n = window_socket::read_some(peer->fd, buffer, sizeof(buffer));
    if (n == -1) return;  // nothing more now
    if (n <= 0) {         // the end of the stream, or an error
      drop_peer(queue, peer);
      return;
    }
    peer->input.append(buffer, static_cast<std::size_t>(n));
    if (!take_frames(queue, peer, limits)) {
      drop_peer(queue, peer);
      return;
    }
    // A short read took all there was; asking again would only hear "nothing more".
    if (static_cast<std::size_t>(n) < sizeof(buffer)) return;
  }
}

void accept_peers(ThreadQueue& queue, Window& window, const WindowLimits& limits) {
  while (std::optional<window_socket::Accepted> accepted =
             window_socket::accept_peer(window.listen_fd)) {
    if (window.peers.size() >= limits.max_peers) {
      ::close(accepted->fd);
      if (accepted->pidfd >= 0) ::close(accepted->pidfd);
      continue;
    }
    WindowHandle handle = registry().next_handle.fetch_add(1);
    auto peer = std::make_shared<Peer>(handle, window.handle, *accepted, &queue);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = handle;
    if (::epoll_ctl(queue.epoll_fd, EPOLL_CTL_ADD, peer->fd, &event) != 0) continue;
    window.peers.push_back(peer);
    queue.peers.emplace(handle, peer);
    std::lock_guard guard(registry().lock);
    registry().peers.emplace(handle, std::move(peer));
  }
}

// Waits up to `timeout_ms` (-1: without limit) for the sockets and the wake-up, and handles
// what came: new peers, frames (replies routed, copy-data queued), gone peers.
void pump(ThreadQueue& queue, int timeout_ms) {
  constexpr int kEvents = 16;
  epoll_event events[kEvents];
  int n = ::epoll_wait(queue.epoll_fd, events, kEvents, timeout_ms);
  if (n <= 0) return;
  const WindowLimits limits = current_limits();
  for (int i = 0; i < n; ++i) {
    std::uint64_t key = events[i].data.u64;
    if (key == 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t drained = ::read(queue.wake_fd, &count, sizeof(count));
      continue;
    }
    if (auto peer = queue.peers.find(key); peer != queue.peers.end()) {
      std::shared_ptr<Peer> held = peer->second;
      read_peer(queue, held, limits);
      continue;
    }
    for (const auto& window : queue.windows) {
      if (window->handle == key) accept_peers(queue, *window, limits);
    }
  }
}

// Hands one copy-data message to its window's procedure and answers the peer.
void deliver(ThreadQueue& queue, SentMessage message) {
  Peer& peer = *message.from;
  peer.queued_messages -= 1;
  peer.queued_bytes -= message.payload.size();
  std::shared_ptr<Window> window = window_of_thread(queue, peer.window);
  if (!window) return;
  window->queued_bytes -= message.payload.size();
  CopyData data{message.id, message.payload};
  std::int64_t result = window->procedure(window->handle, WM_COPYDATA, peer.handle, &data);
  bool open = false;
  {
    std::lock_guard guard(peer.reply_lock);
    open = !peer.closed;
  }
  if (!open) return;
  wire::HeaderBytes reply = wire::encode_reply(message.sequence, result, window->handle);
  write_frame(peer, std::string_view(reply.data(), reply.size()), {},
              Clock::now() + current_limits().write_timeout);
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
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

  if (!t_queue) {
    auto queue = std::make_shared<ThreadQueue>();
    if (queue->epoll_fd < 0 || queue->wake_fd < 0)
      return fail("cannot make the message queue: " + system_text(errno));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    if (::epoll_ctl(queue->epoll_fd, EPOLL_CTL_ADD, queue->wake_fd, &wake) != 0)
      return fail("cannot make the message queue: " + system_text(errno));
    t_queue = std::move(queue);
  }

  auto window = std::make_shared<Window>();
  window->handle = registry().next_handle.fetch_add(1);
  window->procedure = procedure;
  window->class_name = std::string(class_name);
  window->queue = t_queue;
  const std::string name =
      fmt::format("{}.{}.{}.{}", class_name, title, ::getpid(), window->handle);
  window->socket_path = window_folder() / name;
  Result<int> listening = window_socket::listen_in(*folder, name, current_limits().listen_backlog);
  if (!listening) {
    if (t_queue->windows.empty()) t_queue.reset();
    return fail(listening.error());
  }
  window->listen_fd = *listening;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = window->handle;
  if (::epoll_ctl(t_queue->epoll_fd, EPOLL_CTL_ADD, window->listen_fd, &event) != 0) {
    std::string cause = system_text(errno);
    ::unlinkat(folder->descriptor(), name.c_str(), 0);
    if (t_queue->windows.empty()) t_queue.reset();
    return fail("cannot watch the window's socket: " + cause);
  }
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
  ::epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, window->listen_fd, nullptr);
  ::unlink(window->socket_path.c_str());
  for (std::shared_ptr<Peer> peer : std::vector(window->peers)) drop_peer(queue, peer);
  std::erase_if(queue.sent, [&](const SentMessage& m) { return m.from->window == handle; });
  std::erase(queue.windows, window);
  if (queue.windows.empty()) t_queue.reset();
  return true;
}

// ---- the message loop ----

int get_message(Message& message) {
  if (!t_queue || t_queue->windows.empty()) return -1;
  // Held here: a procedure may destroy the thread's last window.
  std::shared_ptr<ThreadQueue> queue = t_queue;
  for (;;) {
    // Messages sent by peers go first, as they are waited for.
    if (!queue->sent.empty()) {
      SentMessage sent = std::move(queue->sent.front());
      queue->sent.pop_front();
      deliver(*queue, std::move(sent));
      continue;
    }
    {
      std::lock_guard guard(queue->lock);
      if (queue->quit) {
        queue->quit = false;
        return 0;
      }
      if (!queue->posted.empty()) {
        message = queue->posted.front();
        queue->posted.pop_front();
        return 1;
      }
    }
    if (queue->windows.empty()) return -1;
    pump(*queue, -1);
  }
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
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(window->queue->wake_fd, &one, sizeof(one));
  return true;
}

void post_quit_message(int) {
  if (!t_queue) return;
  std::lock_guard guard(t_queue->lock);
  t_queue->quit = true;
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

  auto answered = [&] { return peer->closed || peer->awaited.at(sequence).has_value(); };
  if (t_queue && peer->pump == t_queue.get()) {
    // The peer is read by this very thread: read while waiting. Copy-data that arrives
    // meanwhile, from this peer or another, waits in the queue for the loop.
    std::shared_ptr<ThreadQueue> queue = t_queue;
    for (;;) {
      {
        std::lock_guard guard(peer->reply_lock);
        if (answered()) break;
      }
      int left = milliseconds_until(deadline);
      if (left == 0) break;
      pump(*queue, left);
    }
  } else {
    std::unique_lock guard(peer->reply_lock);
    peer->replied.wait_until(guard, deadline, answered);
  }
  bool timed_out = false;
  {
    std::lock_guard guard(peer->reply_lock);
    timed_out = !answered();
  }
  if (timed_out) {
    // A peer that lets a send time out is cut off, so that it holds the window (and every
    // other peer) no longer than once: its further sends fail at once, and what it sent
    // meanwhile is discarded.
    if (t_queue && peer->pump == t_queue.get())
      drop_peer(*t_queue, peer);
    else
      close_peer_stream(*peer);  // its own thread sees the end and drops it
  }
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

}  // namespace kavo::platform
