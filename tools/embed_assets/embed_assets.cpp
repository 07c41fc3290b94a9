// Build-time packer for the window's pages: reads a list of (key, source file) lines and writes a
// C++ source holding one brotli stream (quality 11) per file, sorted by key, for
// src/pages/asset_table.h.
//
//   kavo-embed-assets <list file> <output .cpp>
//
// List lines are tab-separated:
//   file      <key> <source>            the source's bytes, as they are
//   font-css  <key> <source> [source…]  the sources' @font-face rules joined into one style
//                                       sheet that names embedded font files only (font_css.h)

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embed_assets/font_css.h"

namespace {

struct Entry {
  std::string key;
  std::string kind;                  // "file" or "font-css"
  std::vector<std::string> sources;  // one for "file"
  std::string bytes;                 // the content to embed
  std::string compressed;
  std::string error;  // set by a compressing worker
};

template <class T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return std::move(out).str();
}

Result<std::string> build_font_css(const Entry& entry, const std::set<std::string>& keys) {
  std::string out;
  for (const std::string& source : entry.sources) {
    Result<std::string> css = read_whole(source);
    if (!css) return fail(css.error());
    Result<std::string> faces = kavo::embed::embedded_font_faces(*css, entry.key, keys);
    if (!faces) return fail(source + ": " + faces.error());
    out += *faces;
  }
  if (out.empty()) {
    return fail(entry.key + ": no @font-face rule refers to an embedded font file");
  }
  return out;
}

Result<std::vector<Entry>> read_list(const std::string& list_path) {
  Result<std::string> list = read_whole(list_path);
  if (!list) return fail(list.error());
  std::vector<Entry> entries;
  std::set<std::string> seen;
  int line_number = 0;
  for (const std::string& line : split(*list, '\n')) {
    ++line_number;
    if (line.empty()) continue;
    std::vector<std::string> fields = split(line, '\t');
    const std::string where = list_path + ":" + std::to_string(line_number) + ": ";
    if (fields.size() < 3) return fail(where + "expected <kind> <key> <source>");
    Entry entry{fields[1], fields[0], {fields.begin() + 2, fields.end()}, {}, {}, {}};
    if (entry.kind != "file" && entry.kind != "font-css") {
      return fail(where + "unknown kind " + entry.kind);
    }
    if (entry.kind == "file" && entry.sources.size() != 1) {
      return fail(where + "a file line names exactly one source");
    }
    if (!entry.key.starts_with("/") || entry.key.find('\0') != std::string::npos) {
      return fail(where + "a key begins with \"/\"");
    }
    if (!seen.insert(entry.key).second) return fail(where + "duplicate key " + entry.key);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return fail(list_path + ": no assets to embed");
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

BrotliEncoderMode mode_for(std::string_view key) {
  for (std::string_view text_ext : {".html", ".js", ".css", ".json", ".svg", ".txt"}) {
    if (key.ends_with(text_ext)) return BROTLI_MODE_TEXT;
  }
  if (key.ends_with(".woff2")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

void compress(Entry& entry) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(entry.bytes.size());
  if (capacity == 0) {
    entry.error = entry.key + ": too large to compress";
    return;
  }
  entry.compressed.resize(capacity);
  std::size_t size = capacity;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(entry.key),
                             entry.bytes.size(),
                             reinterpret_cast<const uint8_t*>(entry.bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(entry.compressed.data()))) {
    entry.error = entry.key + ": brotli compression failed";
    return;
  }
  entry.compressed.resize(size);
}

// Quality 11 is slow (well under 1 MB/s), so the files are compressed on every core.
Result<void> compress_all(std::vector<Entry>& entries) {
  std::atomic<std::size_t> next{0};
  unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (std::size_t at = next++; at < entries.size(); at = next++) compress(entries[at]);
    });
  }
  threads.clear();  // joins
  for (const Entry& entry : entries) {
    if (!entry.error.empty()) return fail(entry.error);
  }
  return {};
}

// A string literal body: printable ASCII as it is, everything else as a three-digit octal escape
// (three digits, so a following digit can never be read into the escape).
void write_literal(std::ostream& out, std::string_view bytes) {
  static constexpr std::size_t kPerLine = 96;
  std::size_t column = 0;
  out << '"';
  for (unsigned char c : bytes) {
    if (column >= kPerLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << '"';
}

Result<void> write_table(const std::vector<Entry>& entries, const std::string& out_path) {
  const std::string tmp_path = out_path + ".tmp";
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + tmp_path + ": " + std::strerror(errno));
    out << "// Generated by kavo-embed-assets at build time. Do not edit.\n"
           "#include \"pages/asset_table.h\"\n\n"
           "namespace kavo::pages::detail {\n"
           "namespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "// " << entries[i].key << "\n";
      out << "constexpr char kData" << i << "[] =\n    ";
      write_literal(out, entries[i].compressed);
      out << ";\n\n";
    }
    out << "constexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "    {";
      write_literal(out, entries[i].key);
      out << ", {kData" << i << ", sizeof(kData" << i << ") - 1}, " << entries[i].bytes.size()
          << "u},\n";
    }
    out << "};\n\n"
           "}  // namespace\n\n"
           "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
           "}  // namespace kavo::pages::detail\n";
    out.flush();
    if (!out) return fail("cannot write " + tmp_path);
  }
  std::error_code error;
  std::filesystem::rename(tmp_path, out_path, error);
  if (error) return fail("cannot replace " + out_path + ": " + error.message());
  return {};
}

Result<void> run(const std::string& list_path, const std::string& out_path) {
  Result<std::vector<Entry>> entries = read_list(list_path);
  if (!entries) return fail(entries.error());
  std::set<std::string> keys;
  for (const Entry& entry : *entries) keys.insert(entry.key);
  for (Entry& entry : *entries) {
    Result<std::string> bytes =
        entry.kind == "file" ? read_whole(entry.sources.front()) : build_font_css(entry, keys);
    if (!bytes) return fail(bytes.error());
    entry.bytes = std::move(*bytes);
  }
  if (Result<void> done = compress_all(*entries); !done) return done;
  return write_table(*entries, out_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kavo-embed-assets <list file> <output .cpp>\n";
    return 2;
  }
  if (Result<void> done = run(argv[1], argv[2]); !done) {
    std::cerr << "kavo-embed-assets: " << done.error() << "\n";
    return 1;
  }
  return 0;
}
