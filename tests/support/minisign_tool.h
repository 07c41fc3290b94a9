#pragma once

// Throw-away minisign keys and signatures for the updater's tests, made at test time with the
// `minisign` tool (never a committed key).

#include <filesystem>
#include <string>
#include <string_view>

namespace kavo::testing {

struct MinisignKey {
  std::filesystem::path public_key;  // the two-line public-key file
  std::filesystem::path secret_key;  // unencrypted (-W)
};

// Makes a new key pair in `dir` named `name`.pub / `name`.key. Throws when minisign fails.
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);

enum class SignatureKind { Prehashed, Legacy };  // "ED" (minisign's default) or "Ed" (-l)

// Signs `file` with `key` and answers the signature file's text, with minisign's own trusted
// comment unless one is given. Throws when minisign fails.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          SignatureKind kind = SignatureKind::Prehashed,
                          std::string_view trusted_comment = {});

// Signs `file` as a release of `version` for `platform` with the release signer
// (tools/sign_release.sh) and answers the signature file's text. Throws when the signer fails.
std::string sign_release(const MinisignKey& key, const std::filesystem::path& file,
                         std::string_view version, std::string_view platform = "linux-x86_64");

}  // namespace kavo::testing
