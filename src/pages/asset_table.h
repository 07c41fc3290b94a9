#pragma once

// The generated table behind assets.h: one brotli stream per page file, sorted by path. The
// generated source comes from tools/embed_assets at build time; only assets.cpp reads it.

#include <cstddef>
#include <span>
#include <string_view>

namespace kavo::pages::detail {

struct EmbeddedAsset {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // one brotli stream
  std::size_t size;         // the decompressed size, a bound for the decoder
};

// Sorted by path, never empty.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace kavo::pages::detail
