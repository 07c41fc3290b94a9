#pragma once

// The update manifest: our own JSON document at the web host's "/gameserver/latest.json".
//
//   {
//     "version": "1.0.1",
//     "notes": "What changed",                  (optional)
//     "pub_date": "2026-12-01T10:00:00Z",        (optional)
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://dl.example/kavo-launcher-1.0.1",
//         "signature": "untrusted comment: ...\n<base64>\ntrusted comment: ...\n<base64>\n"
//       }
//     }
//   }
//
// "signature" holds the whole minisign signature file of the package.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::update {

// The platform key of this build's packages.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Release {
  std::string version;  // as given; compared with parse_version
  std::string notes;
  std::string pub_date;
};

struct Package {
  std::string url;        // passes validate_url
  std::string signature;  // minisign signature file text
};

struct Manifest {
  Release release;
  // This platform's package; the manifest may list none for it.
  std::optional<Package> package;
};

// Reads the manifest document. Fails with a text naming the first member that is missing or of
// the wrong kind, or a package address that is not trusted. The version's form is checked by
// the caller (an unorderable version is "no update", not a broken manifest).
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace kavo::update
