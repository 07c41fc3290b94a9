/*
 * Parses minisign public-key and signature files and verifies a file on disk against them with
 * libsodium. parse_signature splits the .minisig text into lines, base64-decodes each fixed-size
 * part and copies it into the Signature arrays. verify_file then checks the key id, the Ed25519
 * signature over either the file's BLAKE2b-512 digest or the whole file, and last the global
 * signature over the signature bytes and the trusted comment. Files are read in 64 KiB chunks
 * through read_chunks, which enforces the size limit before any byte reaches the hash or buffer.
 */
#include "update/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace kavo::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kChunk = 64 * 1024;

// libsodium must be initialised once before use; it is safe to call from any thread.
bool sodium_ready() {
  // The static is initialised once, and the language makes that thread-safe. sodium_init returns 1
  // when libsodium is already initialised, so only a negative result counts as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a small text file: LF or CRLF endings, one final line ending optional.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives ["a", "b"], while "a\n\nb" gives ["a", "", "b"]. Only the final ending is
  // dropped, so a blank line in the middle changes the line count that callers check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Exactly `size` bytes from strict base64 (standard alphabet, padding as required).
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text, size_t size) {
  if (!sodium_ready()) return std::nullopt;
  // With one spare byte, a text that decodes to more than size bytes can never yield length ==
  // size. end must also reach the text's end, so trailing characters are refused too.
  std::vector<uint8_t> bytes(size + 1);  // room for one more, so a longer text is seen
  size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                             &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size() || length != size) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian number.
  std::string hex;
  // Walks the bytes from last to first: id bytes 01 02 ... 08 print as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) hex += fmt::format("{:02X}", *it);
  return hex;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Streams the file through `on_chunk`; fails when it cannot be read or exceeds `max_bytes`.
template <class OnChunk>
Status read_chunks(const std::filesystem::path& path, uint64_t max_bytes, OnChunk on_chunk) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file)
    return fail(fmt::format("cannot open {}: {}", path.string(),
                            std::error_code(errno, std::system_category()).message()));
  std::vector<unsigned char> buffer(kChunk);
  uint64_t total = 0;
  while (true) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) {
      total += n;
      // The limit is checked before on_chunk, so the hash or buffer never sees a byte past
      // max_bytes. With max_bytes 10, an 11-byte file fails after its first read.
      if (total > max_bytes)
        return fail(fmt::format("the file is larger than {} bytes", max_bytes));
      on_chunk(buffer.data(), n);
    }
    // A short read means end of file or an error. A file whose size is a multiple of kChunk ends
    // on the next read, which returns zero.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return fail(fmt::format("cannot read {}", path.string()));
      return {};
    }
  }
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  // Only a two-line file may carry a comment line, and that line is dropped; a one-line file is
  // taken as the bare key line. The decoded key is 42 bytes: "Ed", an 8-byte id and a 32-byte key.
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("the public key is not a minisign public-key file");
  auto bytes = decode_base64(lines[0], 2 + 8 + 32);
  if (!bytes) return fail("the public key is not valid base64 of a minisign key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() != 4) return fail("the signature file does not have 4 lines");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail("the signature file does not start with an untrusted comment");
  auto signature = decode_base64(lines[1], 2 + 8 + 64);
  if (!signature) return fail("the signature line is not valid base64 of a minisign signature");
  if (!lines[2].starts_with(kTrustedPrefix))
    return fail("the signature file has no trusted comment");
  auto global = decode_base64(lines[3], 64);
  if (!global) return fail("the global signature is not valid base64");

  Signature parsed;
  const uint8_t* raw = signature->data();
  // The first two decoded bytes pick the form: "Ed" signs the file directly, "ED" signs its
  // BLAKE2b-512 digest.
  if (raw[0] == 'E' && raw[1] == 'd')
    parsed.prehashed = false;
  else if (raw[0] == 'E' && raw[1] == 'D')
    parsed.prehashed = true;
  else
    return fail("the signature uses an unknown algorithm");
  copy_into(parsed.key_id, raw + 2);
  copy_into(parsed.signature, raw + 10);
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(parsed.global_signature, global->data());
  return parsed;
}

Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature_text,
                                const PublicKey& key, uint64_t max_bytes) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  auto signature = parse_signature(signature_text);
  if (!signature) return fail(std::move(signature.error()));
  // Comparing the ids first gives a clear failure text for a build signed by another key, before
  // any of the file is read.
  if (signature->key_id != key.key_id)
    return fail(fmt::format("the signature was made with key {}, not with the trusted key {}",
                            key_id_hex(signature->key_id), key_id_hex(key.key_id)));

  int verified = -1;
  if (signature->prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    Status read = read_chunks(file, max_bytes, [&](const unsigned char* data, size_t n) {
      crypto_generichash_update(&state, data, n);
    });
    if (!read) return fail(std::move(read.error()));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(),
                                           digest.size(), key.key.data());
  } else {
    // The legacy form signs the file itself, so the whole file must be in memory.
    std::vector<unsigned char> content;
    Status read = read_chunks(file, max_bytes, [&](const unsigned char* data, size_t n) {
      content.insert(content.end(), data, data + n);
    });
    if (!read) return fail(std::move(read.error()));
    verified = crypto_sign_verify_detached(signature->signature.data(), content.data(),
                                           content.size(), key.key.data());
  }
  if (verified != 0) return fail("the signature does not match the file");

  // The global signature covers the 64 signature bytes followed by the trusted comment text
  // without its prefix. A trusted comment changed after signing therefore fails here, even when
  // the file's signature matched.
  std::vector<unsigned char> covered(signature->signature.begin(), signature->signature.end());
  covered.insert(covered.end(), signature->trusted_comment.begin(),
                 signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), covered.data(),
                                  covered.size(), key.key.data()) != 0)
    return fail("the trusted comment's signature does not match");
  return std::move(signature->trusted_comment);
}

}  // namespace kavo::update
