#pragma once

// The game client's side of the client bridge, written from docs/client-bridge.md: finds the
// launcher's window socket, sends copy-data frames and waits for their replies, and answers the
// launcher's own copy-data frames meanwhile. Used by the fake game client, the bridge tests and
// the bridge benchmark.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavo::testing {

struct ReceivedFrame {
  std::uint64_t id = 0;
  std::string payload;
  std::uint64_t window = 0;  // the launcher window that sent it
};

class BridgeClient {
 public:
  // The launcher window's socket in the window folder: the newest window of `launcher_pid`,
  // else the most recently made socket of any launcher.
  static Result<std::filesystem::path> find_window(pid_t launcher_pid);
  // A path longer than a socket address holds is reached through /proc/self/fd/<folder>/.
  static Result<BridgeClient> connect(const std::filesystem::path& socket);
  // Connects the socket `fd` to the window's socket.
  static Status connect_socket(int fd, const std::filesystem::path& socket);
  // A client on a socket connected already (by another process, say).
  static BridgeClient adopt(int fd);

  BridgeClient(BridgeClient&& other) noexcept;
  BridgeClient& operator=(BridgeClient&&) = delete;
  BridgeClient(const BridgeClient&) = delete;
  ~BridgeClient();

  // Sends a copy-data frame and waits up to `timeout` for its reply; answers the launcher's
  // copy-data frames that arrive meanwhile (with 1, or not at all when not answering). The
  // reply's result, or why none came ("closed", "timed out").
  Result<std::int64_t> send(std::uint64_t id, std::string_view payload,
                            std::chrono::milliseconds timeout);
  // Waits until the launcher has sent its `occurrence`-th copy-data frame with `id` (kept in
  // received()).
  Result<ReceivedFrame> wait_for(std::uint64_t id, std::chrono::milliseconds timeout,
                                 std::size_t occurrence = 1);
  // True once the launcher has closed the connection (waits up to `timeout` for it).
  bool closed_within(std::chrono::milliseconds timeout);

  // Every copy-data frame the launcher sent so far, in order.
  const std::vector<ReceivedFrame>& received() const { return received_; }
  // The last received frame with `id`, if any.
  const ReceivedFrame* last(std::uint64_t id) const;

  // false: a client that never answers the launcher's copy-data (a hung game).
  void set_answering(bool answering) { answering_ = answering; }
  Status write_raw(std::string_view bytes);
  // Ends the connection both ways (from any thread: a send waiting in another ends).
  void hang_up();

 private:
  explicit BridgeClient(int fd) : fd_(fd) {}
  // Reads until one whole frame is in, answering copy-data as it comes: true for a reply to
  // `sequence` (its result in `result`), false for anything else; a failure when the stream
  // ended or the deadline passed.
  Result<bool> read_one(std::uint32_t sequence, std::int64_t& result,
                        std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::uint32_t next_sequence_ = 1;
  bool answering_ = true;
  std::string input_;
  std::vector<ReceivedFrame> received_;
};

// UTF-16LE bytes as UTF-8 (tests read the launcher's texts with it).
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace kavo::testing
