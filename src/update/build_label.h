#pragma once

// What a launcher build was signed as. The release signer (tools/sign_release.sh) writes it as
// the trusted comment of the build's minisign signature, which the signature covers:
//
//   kavo-launcher-build version=1.0.1 platform=linux-x86_64
//
// (three fields separated by one blank each, nothing else). Both updaters read it back from the
// verified signature, so a signed build cannot be offered again under another version or for
// another platform, and an older signed build cannot be installed over a newer one.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::update {

inline constexpr std::string_view kBuildLabelWord = "kavo-launcher-build";

struct BuildLabel {
  std::string version;   // dotted numbers, as parse_version reads them
  std::string platform;  // a manifest platform key, such as "linux-x86_64"
};

// The trusted comment for `label`.
std::string build_label_text(const BuildLabel& label);

// Reads a trusted comment. Anything but exactly the form above fails, with a text that shows
// the expected form.
Result<BuildLabel> parse_build_label(std::string_view trusted_comment);

// What the build about to be installed must have been signed as.
struct BuildExpectation {
  std::string_view running;  // the running build's version: the new one must be newer
  std::string_view platform;
  // The version the update manifest lists; none for update_launcher, which has no manifest.
  std::optional<std::string_view> listed;
};

// Fails with a text naming the mismatch: another platform, another version than the manifest
// lists, or a version that is not newer than the running one.
Status check_build_label(const BuildLabel& label, const BuildExpectation& expected);

}  // namespace kavo::update
