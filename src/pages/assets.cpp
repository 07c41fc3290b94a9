/*
 * Serves the embedded page files by path. find_asset cuts off any query or fragment,
 * percent-decodes the rest, finds the exact key by binary search in the read-only sorted table,
 * decompresses the brotli stream bounded by the recorded size, and pairs the body with a MIME type
 * from mime_type_for. Output that fails to decode or has the wrong length is logged and reported
 * as a missing file.
 */
#include "pages/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/log_targets.h"
#include "pages/asset_table.h"

namespace kavo::pages {
namespace {

constexpr std::string_view kLogTarget = log::targets::kPages;
// The output grows by at most this much per decoder call; a 150 KiB asset takes three rounds of
// 64, 64 and 22 KiB.
constexpr std::size_t kOutputChunk = 64 * 1024;

// ends_with is case-sensitive, so "/A.PNG" falls through to application/octet-stream.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMimeTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".woff2", "font/woff2"},
}};

// Gives 0 to 15 for a hex digit of either case, and -1 otherwise, which percent_decode treats as
// malformed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// None for a "%" not followed by two hex digits: such a path names no file of ours.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Needs two characters after the "%": for "/a%4" (size 4, i = 2), 4 >= 4 rejects it, while
    // "/%41" decodes to "/A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The decoded byte may be anything, "/" included, so "/a%2Fb" becomes the key "/a/b".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

const detail::EmbeddedAsset* lookup(std::string_view path) {
  std::span<const detail::EmbeddedAsset> table = detail::embedded_assets();
  // Needs the table sorted by path; lower_bound yields the first entry not less than the key.
  auto found = std::lower_bound(
      table.begin(), table.end(), path,
      [](const detail::EmbeddedAsset& entry, std::string_view key) { return entry.path < key; });
  // The first entry not less than the key may be a neighbour, e.g. "/index" lands on
  // "/index.html", so equality is checked.
  if (found == table.end() || found->path != path) return nullptr;
  return &*found;
}

}  // namespace

Result<std::string> brotli_decompress(std::string_view stream, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return fail("Failed to start the brotli decoder");

  std::string out;
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  while (true) {
    // The decoded size is not known up front: grow by chunks, never past the limit.
    std::size_t used = out.size();
    // used never exceeds limit, so this cannot underflow; with a limit of 0, any output fails as
    // larger than expected.
    std::size_t room = std::min(kOutputChunk, limit - used);
    out.resize(used + room);
    std::size_t available_out = room;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Keeps only what the decoder wrote: available_out is the untouched rest of the chunk.
    out.resize(used + room - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("Invalid brotli stream: bytes after the end");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (out.size() >= limit) return fail("Invalid brotli stream: larger than expected");
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail("Invalid brotli stream: truncated");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(std::string("Invalid brotli stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::optional<Asset> find_asset(std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<std::string> decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  const detail::EmbeddedAsset* entry = lookup(*decoded);
  if (entry == nullptr) return std::nullopt;
  Result<std::string> body = brotli_decompress(entry->brotli, entry->size);
  // Decompression already caps the length at the limit; this check also rejects output that is too
  // short.
  if (!body || body->size() != entry->size) {
    // Only a defective build gets here; the page sees a missing file rather than garbage.
    log::error(kLogTarget, "Failed to unpack {}: {}", entry->path,
               body ? "wrong size" : body.error());
    return std::nullopt;
  }
  return Asset{mime_type_for(entry->path), std::move(*body)};
}

std::string_view mime_type_for(std::string_view path) {
  for (const auto& [extension, mime] : kMimeTypes) {
    if (path.ends_with(extension)) return mime;
  }
  return "application/octet-stream";
}

std::vector<std::string_view> asset_paths() {
  std::vector<std::string_view> paths;
  for (const detail::EmbeddedAsset& entry : detail::embedded_assets()) {
    paths.push_back(entry.path);
  }
  return paths;
}

}  // namespace kavo::pages
