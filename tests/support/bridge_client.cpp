/*
 * Gives a test the game client's end of the launcher's window socket: find_window picks a socket
 * file by the name the launcher gives it, connect or adopt yields a client whose receive timeout
 * lets reads stop at a deadline, and send writes one copy-data frame and then reads until its
 * reply arrives. Every read goes through read_one, which takes frames out of the shared input_
 * buffer, records each copy-data frame from the launcher in received_ and answers it when
 * answering_ is set. wait_for, closed_within and last then search or wait on that record, so
 * frames that arrive during a send are not lost.
 */
#include "support/bridge_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/text.h"
#include "platform/window_messages.h"
#include "platform/window_wire.h"

namespace kavo::testing {
namespace {

namespace wire = platform::wire;
using Clock = std::chrono::steady_clock;

struct Candidate {
  std::filesystem::path path;
  long long launcher_pid = 0;
  unsigned long long window = 0;
  std::filesystem::file_time_type made;
};

// "LAUNCHER_CLASS.LAUNCHER_WINDOW.<launcher pid>.<window handle>".
std::optional<Candidate> read_name(const std::filesystem::directory_entry& entry) {
  const std::string prefix = "LAUNCHER_CLASS.LAUNCHER_WINDOW.";
  std::string name = entry.path().filename().string();
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string rest = name.substr(prefix.size());
  std::size_t dot = rest.find('.');
  if (dot == std::string::npos) return std::nullopt;
  Candidate candidate{.path = entry.path()};
  try {
    // For "LAUNCHER_CLASS.LAUNCHER_WINDOW.4242.77" the pid is 4242 and the window is 77; a part
    // with no leading number, or one out of range, throws and the entry is skipped.
    candidate.launcher_pid = std::stoll(rest.substr(0, dot));
    candidate.window = std::stoull(rest.substr(dot + 1));
  } catch (...) {
    return std::nullopt;
  }
  std::error_code ec;
  // A time that cannot be read is ignored, leaving the error value in made, which sorts that entry
  // as the oldest.
  candidate.made = entry.last_write_time(ec);
  return candidate;
}

}  // namespace

Result<std::filesystem::path> BridgeClient::find_window(pid_t launcher_pid) {
  std::vector<Candidate> found;
  std::error_code ec;
  // An unreadable folder ends the loop at once and falls through to the empty-result failure.
  for (const auto& entry : std::filesystem::directory_iterator(platform::window_folder(), ec)) {
    if (std::optional<Candidate> candidate = read_name(entry)) found.push_back(*candidate);
  }
  if (found.empty()) return fail("no launcher window in " + platform::window_folder().string());
  auto ours = [&](const Candidate& c) { return c.launcher_pid == launcher_pid; };
  if (std::any_of(found.begin(), found.end(), ours)) {
    std::erase_if(found, [&](const Candidate& c) { return !ours(c); });
    // One launcher's handles only grow: its newest window has the largest.
    return std::max_element(found.begin(), found.end(),
                            [](const auto& a, const auto& b) { return a.window < b.window; })
        ->path;
  }
  // No socket belongs to this launcher, so the most recently written socket of any launcher is
  // taken.
  return std::max_element(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.made < b.made; })
      ->path;
}

Result<BridgeClient> BridgeClient::connect(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // The descriptor is closed here on failure because no client owns it yet.
  if (Status connected = connect_socket(fd, socket); !connected) {
    ::close(fd);
    return fail(connected.error());
  }
  return adopt(fd);
}

Status BridgeClient::connect_socket(int fd, const std::filesystem::path& socket) {
  // A path too long for a socket address is reached through a descriptor of its folder.
  int folder = -1;
  std::string text = socket.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The check uses >= because the memcpy below also copies the terminating NUL, so a path must
  // leave one byte free in sun_path.
  if (text.size() >= sizeof(address.sun_path)) {
    folder = ::open(socket.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail("cannot open " + socket.parent_path().string());
    // The kernel resolves this short alias to the real folder, so only the file name has to fit in
    // sun_path.
    text = "/proc/self/fd/" + std::to_string(folder) + "/" + socket.filename().string();
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // errno is saved before close(folder), which could overwrite it.
  std::string error = std::strerror(errno);
  if (folder >= 0) ::close(folder);
  if (rc != 0) return fail("cannot connect to " + socket.string() + ": " + error);
  return {};
}

BridgeClient BridgeClient::adopt(int fd) {
  // A 20 ms timeout makes a blocking read return EAGAIN now and then, so read_one can check its
  // deadline.
  timeval wake{.tv_sec = 0, .tv_usec = 20'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake));
  return BridgeClient(fd);
}

// The fd of other is set to -1 so that its destructor does not close the socket this object now
// owns.
BridgeClient::BridgeClient(BridgeClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      next_sequence_(other.next_sequence_),
      answering_(other.answering_),
      input_(std::move(other.input_)),
      received_(std::move(other.received_)) {}

BridgeClient::~BridgeClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status BridgeClient::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE; a partial send
    // is continued from where it stopped.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The descriptor stays open until the destructor runs; the shutdown only makes a blocked read
// return 0, which reports "closed".
void BridgeClient::hang_up() {
  ::shutdown(fd_, SHUT_RDWR);
}

Result<bool> BridgeClient::read_one(std::uint32_t sequence, std::int64_t& result,
                                    Clock::time_point deadline) {
  for (;;) {
    if (input_.size() >= wire::kHeaderBytes) {
      Result<wire::FrameHeader> header = wire::decode_header(input_);
      if (!header) return fail("bad frame from the launcher: " + header.error());
      // A frame that is only partly in input_ is left there and more is read; bytes after a
      // complete frame stay for the next call.
      if (input_.size() >= wire::kHeaderBytes + header->length) {
        std::string payload = input_.substr(wire::kHeaderBytes, header->length);
        input_.erase(0, wire::kHeaderBytes + header->length);
        if (header->kind == wire::FrameKind::Reply) {
          // A reply to another sequence is consumed and dropped.
          if (header->sequence != sequence) return false;
          result = static_cast<std::int64_t>(header->value);
          return true;
        }
        // Copy-data frames are recorded before any answer, so they stay in received_ even when
        // answering fails.
        received_.push_back({header->value, std::move(payload), header->window});
        if (answering_) {
          // The launcher's frame is answered with the result 1, under the launcher's own sequence.
          wire::HeaderBytes reply = wire::encode_reply(header->sequence, 1, 0);
          if (Status written = write_raw({reply.data(), reply.size()}); !written)
            return fail(written.error());
        }
        return false;
      }
    }
    // A blocking read first (what a game client does); the receive timeout set at connect
    // brings it back now and then to look at the deadline.
    char buffer[64 * 1024];
    ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n == 0) return fail("closed");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
      if (Clock::now() >= deadline) return fail("timed out");
      continue;
    }
    input_.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::int64_t> BridgeClient::send(std::uint64_t id, std::string_view payload,
                                        std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Sequences start at 1, so no sent frame uses 0, which wait_for and closed_within rely on.
  const std::uint32_t sequence = next_sequence_++;
  if (Status written = write_raw(wire::encode_copy_data(sequence, id, 0, payload)); !written)
    return fail(written.error());
  std::int64_t result = 0;
  for (;;) {
    Result<bool> replied = read_one(sequence, result, deadline);
    if (!replied) return fail(replied.error());
    if (*replied) return result;
  }
}

Result<ReceivedFrame> BridgeClient::wait_for(std::uint64_t id, std::chrono::milliseconds timeout,
                                             std::size_t occurrence) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t found = 0;
  // seen carries over between reads, so each frame is checked only once, but found counts matches
  // in all of received_, frames from before this call included: if one frame with the id was
  // already there, occurrence 2 returns the next one.
  for (std::size_t seen = 0;;) {
    for (; seen < received_.size(); ++seen) {
      if (received_[seen].id == id && ++found == occurrence) return received_[seen];
    }
    std::int64_t unused = 0;
    // Sequence 0 is never ours, so every reply is skipped.
    Result<bool> got = read_one(0, unused, deadline);
    if (!got) return fail(got.error());
  }
}

bool BridgeClient::closed_within(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::int64_t unused = 0;
    Result<bool> got = read_one(0, unused, deadline);
    // A timeout or any other error counts as not closed; a bad frame and a connection reset count
    // as closed.
    if (!got)
      return got.error() == "closed" || got.error().starts_with("bad frame") ||
             got.error() == std::strerror(ECONNRESET);
  }
}

const ReceivedFrame* BridgeClient::last(std::uint64_t id) const {
  // The search runs backwards, so the newest match is found first.
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::u32string code_points;
  // A trailing odd byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit =
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    // A high surrogate followed by two more bytes takes them as its low half: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the very end is kept as it is.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                     (static_cast<unsigned char>(bytes[i + 3]) << 8);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    code_points += unit;
  }
  return text::encode_utf8(code_points);
}

}  // namespace kavo::testing
