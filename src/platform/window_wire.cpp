/*
 * Turns frame headers into their 32 fixed bytes and back, lowest byte first, and builds whole
 * copy-data and reply frames. Both frame builders go through encode_header, so every frame they
 * write has the same magic and version. decode_header checks magic, version, kind, payload length
 * and the reply rule before it hands a header back, so a reader may rely on `length` before it
 * reads the payload.
 */
#include "platform/window_wire.h"

#include <fmt/format.h>

namespace kavo::platform::wire {
namespace {

template <class T>
void put(HeaderBytes& out, std::size_t at, T value) {
  // Widening to 64 bits first keeps the shift defined for every T; a uint16 0x0102 put at 4 gives
  // out[4] = 0x02 and out[5] = 0x01.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[at + i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
}

template <class T>
T get(std::string_view in, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return static_cast<T>(value);
}

}  // namespace

HeaderBytes encode_header(const FrameHeader& header) {
  HeaderBytes out{};
  // Only the four magic characters go into offsets 0 to 3; no terminator is copied.
  for (std::size_t i = 0; i < kMagic.size(); ++i) out[i] = kMagic[i];
  put<std::uint16_t>(out, 4, kVersion);
  put<std::uint16_t>(out, 6, static_cast<std::uint16_t>(header.kind));
  put<std::uint32_t>(out, 8, header.sequence);
  put<std::uint32_t>(out, 12, header.length);
  put<std::uint64_t>(out, 16, header.value);
  put<std::uint64_t>(out, 24, header.window);
  return out;
}

std::string encode_copy_data(std::uint32_t sequence, std::uint64_t id, std::uint64_t window,
                             std::string_view payload) {
  HeaderBytes header = encode_header({.kind = FrameKind::CopyData,
                                      .sequence = sequence,
                                      .length = static_cast<std::uint32_t>(payload.size()),
                                      .value = id,
                                      .window = window});
  std::string frame(header.data(), header.size());
  frame.append(payload);
  return frame;
}

// A negative result is stored as two's complement: -1 becomes all ones, and casting the decoded
// value back to int64 gives -1 again.
HeaderBytes encode_reply(std::uint32_t sequence, std::int64_t result, std::uint64_t window) {
  return encode_header({.kind = FrameKind::Reply,
                        .sequence = sequence,
                        .length = 0,
                        .value = static_cast<std::uint64_t>(result),
                        .window = window});
}

Result<FrameHeader> decode_header(std::string_view bytes) {
  // Only the first 32 bytes are read, so longer input is accepted.
  if (bytes.size() < kHeaderBytes) return fail("short header");
  if (bytes.substr(0, kMagic.size()) != kMagic) return fail("bad magic");
  auto version = get<std::uint16_t>(bytes, 4);
  if (version != kVersion) return fail(fmt::format("unknown version {}", version));
  auto kind = get<std::uint16_t>(bytes, 6);
  // The kind is checked before the cast, so a decoded FrameKind only ever holds 1 or 2.
  if (kind != static_cast<std::uint16_t>(FrameKind::CopyData) &&
      kind != static_cast<std::uint16_t>(FrameKind::Reply))
    return fail(fmt::format("unknown kind {}", kind));
  FrameHeader header{.kind = static_cast<FrameKind>(kind),
                     .sequence = get<std::uint32_t>(bytes, 8),
                     .length = get<std::uint32_t>(bytes, 12),
                     .value = get<std::uint64_t>(bytes, 16),
                     .window = get<std::uint64_t>(bytes, 24)};
  // With kMaxPayloadBytes at 1048544, a length of 1048545 fails and the text reports a frame of
  // 1048577 bytes.
  if (std::uint64_t{header.length} > kMaxPayloadBytes)
    return fail(fmt::format("frame of {} bytes is longer than {}",
                            kHeaderBytes + std::uint64_t{header.length}, kMaxFrameBytes));
  if (header.kind == FrameKind::Reply && header.length != 0) return fail("reply with a payload");
  return header;
}

}  // namespace kavo::platform::wire
