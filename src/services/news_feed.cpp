// The forum's RSS feed, read line by line. The forum writes one tag per line, so a line scan is
// all the page needs; it is deliberately not an XML parser (CDATA sections stay as they are and a
// feed written on one line gives no items).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/portal_service.h"

namespace kavo::portal {
namespace {

// The page shows this many of the newest threads.
constexpr std::size_t kMaxNewsItems = 5;

struct TagKey {
  std::string_view opening;  // what the line begins with
  std::string_view tag;
  std::string_view key;  // the item's member name
};

constexpr std::array<TagKey, 4> kItemTags = {{
    {"<title>", "title", "title"},
    {"<link>", "link", "link"},
    {"<pubDate>", "pubDate", "pubDate"},
    {"<dc:creator>", "dc:creator", "author"},
}};

// Unicode White_Space, so a line indented with a no-break or ideographic space trims the same
// as one indented with blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `size` bytes at the start of `bytes`, or
// none; only the few multi-byte white-space characters matter here, so overlong forms and
// surrogates need no special care (none of them decodes to one of those).
std::optional<char32_t> decode_at(std::string_view bytes, std::size_t size) {
  if (bytes.size() < size) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (size == 1) return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
  const unsigned char lead_mask = size == 2 ? 0xE0 : size == 3 ? 0xF0 : 0xF8;
  const unsigned char lead_bits = size == 2 ? 0xC0 : size == 3 ? 0xE0 : 0xF0;
  if ((byte(0) & lead_mask) != lead_bits) return std::nullopt;
  char32_t c = byte(0) & static_cast<unsigned char>(~lead_mask);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return c;
}

// Length of a white-space character at the start of `text`, 0 when there is none.
std::size_t leading_space(std::string_view text) {
  for (std::size_t size = 1; size <= 3; ++size) {
    if (auto c = decode_at(text, size); c && is_white_space(*c)) return size;
  }
  return 0;
}

// Length of a white-space character at the end of `text`, 0 when there is none.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    if (auto c = decode_at(text.substr(text.size() - size), size); c && is_white_space(*c)) {
      return size;
    }
  }
  return 0;
}

std::string_view trim(std::string_view line) {
  while (std::size_t n = leading_space(line)) line.remove_prefix(n);
  while (std::size_t n = trailing_space(line)) line.remove_suffix(n);
  return line;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool starts_item(std::string_view line) {
  return line.starts_with("<item>") || line.starts_with("<item ");
}

}  // namespace

std::optional<std::string> extract_tag_text(std::string_view line, std::string_view tag) {
  const std::string opening = "<" + std::string(tag) + ">";
  const std::string closing = "</" + std::string(tag) + ">";
  const std::size_t open_at = line.find(opening);
  const std::size_t close_at = line.find(closing);
  if (open_at == std::string_view::npos || close_at == std::string_view::npos) return std::nullopt;
  const std::size_t text_at = open_at + opening.size();
  if (close_at < text_at) return std::nullopt;

  std::string text(line.substr(text_at, close_at - text_at));
  // One pass per entity in this order: "&amp;gt;" ends as "&gt;", while "&amp;quot;" ends as a
  // quote. The forum's titles have always been shown that way.
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&amp;", "&");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  return text;
}

Json scan_news_feed(std::string_view body) {
  Json items = Json::array();
  std::optional<Json> current;

  std::size_t line_start = 0;
  while (line_start <= body.size() && items.size() < kMaxNewsItems) {
    std::size_t line_end = body.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = body.size();
    std::string_view line = body.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);

    if (starts_item(line)) {
      current = Json::object();  // an unfinished item before it is dropped
    } else if (line == "</item>") {
      if (current) items.push_back(std::move(*current));
      current.reset();
    } else if (current) {
      for (const TagKey& entry : kItemTags) {
        if (!line.starts_with(entry.opening)) continue;
        if (auto text = extract_tag_text(line, entry.tag))
          (*current)[std::string(entry.key)] = std::move(*text);
        break;
      }
    }
  }
  return items;
}

}  // namespace kavo::portal
