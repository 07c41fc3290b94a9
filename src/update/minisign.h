#pragma once

// Checks minisign signatures of launcher builds with libsodium. Every failure fails closed:
// a build is accepted only when its signature was made by the trusted key, over exactly these
// bytes, and its trusted comment is covered by the global signature.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::update {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};  // Ed25519
};

struct Signature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file itself
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// A minisign public-key file: "untrusted comment: ..." then the base64 key line ("Ed", key id,
// key). A bare key line is accepted too.
Result<PublicKey> parse_public_key(std::string_view file_text);

// A .minisig file: untrusted comment, signature line, "trusted comment: ...", global signature.
Result<Signature> parse_signature(std::string_view file_text);

// Verifies `file` (read from disk; at most `max_bytes`) against `signature_text` with `key`, and
// answers the signature's trusted comment, which the key vouches for as well. The failure texts
// name what did not match; they never include the file's content.
Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature_text,
                                const PublicKey& key, uint64_t max_bytes);

}  // namespace kavo::update
