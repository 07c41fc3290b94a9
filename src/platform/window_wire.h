#pragma once

// The frames that carry window messages between the launcher's hidden window and the game
// client (docs/client-bridge.md). Every frame is a 32-byte little-endian header followed by the
// payload:
//
//   offset size field
//        0    4 magic "KQMW"
//        4    2 version (1)
//        6    2 kind: 1 = copy-data (expects a reply), 2 = reply
//        8    4 sequence number (a reply carries the number of the frame it answers)
//       12    4 payload length (0 in a reply)
//       16    8 copy-data: the message id (dwData); reply: the signed result
//       24    8 the sender's window (wParam)
//
// Plain byte encoding, shared by the launcher's Linux layer and the tools that speak to it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::platform::wire {

inline constexpr std::string_view kMagic = "KQMW";
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 32;
// A longer frame (header included) closes the connection that sent it.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPayloadBytes = kMaxFrameBytes - kHeaderBytes;

enum class FrameKind : std::uint16_t { CopyData = 1, Reply = 2 };

struct FrameHeader {
  FrameKind kind = FrameKind::CopyData;
  std::uint32_t sequence = 0;
  std::uint32_t length = 0;  // payload bytes
  std::uint64_t value = 0;   // copy-data: the message id; reply: the result as two's complement
  std::uint64_t window = 0;  // the sender's window
};

using HeaderBytes = std::array<char, kHeaderBytes>;

HeaderBytes encode_header(const FrameHeader& header);

// A copy-data frame (header and payload) as one text, ready to write.
std::string encode_copy_data(std::uint32_t sequence, std::uint64_t id, std::uint64_t window,
                             std::string_view payload);
// A reply frame answering `sequence` with `result`.
HeaderBytes encode_reply(std::uint32_t sequence, std::int64_t result, std::uint64_t window);

// Reads a header from its 32 bytes. Fails, with a description, on a bad magic, an unknown
// version or kind, a frame longer than kMaxFrameBytes, or a reply that carries a payload: the
// reader then closes the connection, since nothing after such a header can be trusted.
Result<FrameHeader> decode_header(std::string_view bytes);

}  // namespace kavo::platform::wire
