// The forum's RSS feed, read line by line. The forum writes one tag per line, so a line scan is
// all the page needs; it is deliberately not an XML parser (CDATA sections stay as they are and a
// feed written on one line gives no items).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "services/portal/portal_service.h"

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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string replaced;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    replaced.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  if (done == 0) return;
  replaced.append(text, done);
  text = std::move(replaced);
}

bool starts_item(std::string_view line) {
  return line.starts_with("<item>") || line.starts_with("<item ");
}

}  // namespace

std::optional<std::string> extract_tag_text(std::string_view line, std::string_view tag) {
  // Built by appending: GCC 12 at -O2 takes `"<" + std::string(tag)` for an overlapping copy and
  // warns (-Wrestrict, a false positive: GCC bug 105651).
  const std::string opening = std::string("<").append(tag).append(">");
  const std::string closing = std::string("</").append(tag).append(">");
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
    // Unicode white space, so a line indented with a no-break or ideographic space trims the
    // same as one indented with blanks.
    line = text::trim_white_space(line);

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
