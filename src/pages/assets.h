#pragma once

// The pages, scripts, styles, translations and images, compressed with brotli at build time
// from web/ (and the vendored npm scripts and font) into a table keyed by path.
//
// Keys are "/" + the path below web/ ("/index.html", "/assets/favicon.ico"), and for the npm
// copies "/vendor/gsap.min.js", "/vendor/anime.min.js", "/vendor/swiper-bundle.min.js",
// "/vendor/swiper-bundle.min.css", "/vendor/particles.js", and the Inter font (400-700, latin,
// latin-ext and cyrillic) as one style sheet "/vendor/inter/inter.css" with its woff2 files
// under "/vendor/inter/files/".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavo::pages {

struct Asset {
  std::string_view mime;  // from the extension: text/html, text/javascript, text/css, ...
  std::string body;       // decompressed
};

// The asset at `path` ("/index.html"); a query or fragment is ignored and the path is
// percent-decoded. None for a path that is not in the table (nothing is read from disk), for a
// malformed percent escape, and for "/" itself: the window loads "/index.html" by name, so the
// bare root is just another unknown path.
std::optional<Asset> find_asset(std::string_view path);

// The MIME type for a path's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// Every key of the table, in table order (sorted by path).
std::vector<std::string_view> asset_paths();

// One brotli stream decompressed; fails on a corrupt or truncated stream, on trailing bytes and
// when the output would exceed `limit` bytes.
Result<std::string> brotli_decompress(std::string_view stream, std::size_t limit);

}  // namespace kavo::pages
