#pragma once

// The one SHA-256 helper: the file check, the download verification and the file-list
// generation all hash through it, so every digest is computed and written the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/beneath.h"

namespace kavo::services {

// Files are read in pieces of this size: large enough that the system-call cost vanishes
// against the hashing, small enough to stay in the cache.
inline constexpr std::size_t kHashReadSize = 1024 * 1024;

// A running digest fed with bytes as they pass (a download's chunks, a file's reads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

struct FileDigest {
  std::string hash;   // 64 lower-case hexadecimal digits
  uint64_t size = 0;  // the bytes that were read
};

// The digest of the file at `path`, read kHashReadSize bytes at a time, as 64 lower-case
// hexadecimal digits. Texts: "Failed to open file: {e}" and "Failed to read: {e}" ({e}: the
// system's text). Anything but a regular file fails to open (a pipe would block for ever).
Result<std::string> calculate_file_hash(const std::filesystem::path& path);
// The same, with the number of bytes hashed.
Result<FileDigest> digest_file(const std::filesystem::path& path);

// The digest of what is left to read from an open file, kHashReadSize bytes at a time.
// The text on a read failure is "Failed to read: {e}".
Result<std::string> calculate_open_file_hash(const platform::OpenFile& file);
Result<FileDigest> digest_open_file(const platform::OpenFile& file);

}  // namespace kavo::services
