/*
 * Filters a font package's style sheet down to the @font-face rules whose sources are embedded.
 * embedded_font_faces cuts each rule's body out by its braces and passes the src: value to
 * kept_sources. kept_sources splits that value on commas, unquotes each url(), and resolves it
 * against the sheet's own key with resolve. Only sources whose resolved path is among keys
 * survive, rewritten to that key, and a rule left with none is dropped.
 */
#include "embed_assets/font_css.h"

#include <cctype>
#include <vector>

namespace kavo::embed {
namespace {

// Always yields at least one part: "a,,b" gives "a", "", "b", and empty text gives one empty part,
// which callers skip.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view text) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 0x7f.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// "/vendor/inter/inter.css" + "./files/a.woff2" -> "/vendor/inter/files/a.woff2"; empty for an
// absolute address (a scheme or "//").
std::string resolve(std::string_view base_key, std::string_view url) {
  if (url.empty() || url.find(':') != std::string_view::npos || url.starts_with("//")) return {};
  std::vector<std::string_view> parts;
  if (!url.starts_with("/")) {
    // The sheet's directory: "/vendor/inter/inter.css" becomes "/vendor/inter", split into "",
    // "vendor", "inter", and the empty part is dropped.
    for (std::string_view part : split(base_key.substr(0, base_key.rfind('/')), '/')) {
      if (!part.empty()) parts.push_back(part);
    }
  }
  for (std::string_view part : split(url, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the root is ignored, so "/../a.woff2" resolves to "/a.woff2".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// One "src:" value: keeps the "url(X) format(...)" items whose X resolves to a key.
std::string kept_sources(std::string_view value, std::string_view css_key,
                         const std::set<std::string>& keys) {
  std::string kept;
  for (std::string_view item : split(value, ',')) {
    item = trim(item);
    if (!item.starts_with("url(")) continue;
    std::size_t close = item.find(')');
    if (close == std::string_view::npos) continue;
    std::string_view url = trim(item.substr(4, close - 4));
    // Quotes are removed only as a matching pair; 'a.woff2" stays as written and will not match a
    // key.
    if (url.size() >= 2 && (url.front() == '\'' || url.front() == '"') &&
        url.back() == url.front()) {
      url = url.substr(1, url.size() - 2);
    }
    std::string key = resolve(css_key, url);
    if (key.empty() || !keys.contains(key)) continue;
    if (!kept.empty()) kept += ", ";
    // Appended piece by piece, not `"url(" + key`: GCC 12 at -O2 warns of an overlapping copy
    // there (-Wrestrict, a false positive: GCC bug 105651).
    kept.append("url(").append(key).append(")");
    // Whatever follows the closing parenthesis, such as format("woff2"), is carried over
    // unchanged.
    std::string_view format = trim(item.substr(close + 1));
    if (!format.empty()) kept.append(" ").append(format);
  }
  return kept;
}

}  // namespace

std::expected<std::string, std::string> embedded_font_faces(std::string_view css,
                                                            std::string_view css_key,
                                                            const std::set<std::string>& keys) {
  std::string out;
  std::size_t at = 0;
  while ((at = css.find("@font-face", at)) != std::string_view::npos) {
    std::size_t open = css.find('{', at);
    // Without a '{', close stays npos, so a bare "@font-face" also reports an unterminated rule.
    std::size_t close = open == std::string_view::npos ? open : css.find('}', open);
    if (close == std::string_view::npos) {
      return std::unexpected<std::string>("unterminated @font-face rule");
    }
    std::string body(css.substr(open + 1, close - open - 1));
    at = close + 1;
    std::size_t src = body.find("src:");
    if (src == std::string::npos) continue;
    // A src: that is the last declaration without a semicolon runs to the end of the body.
    std::size_t end = body.find(';', src);
    if (end == std::string::npos) end = body.size();
    std::string kept =
        kept_sources(std::string_view(body).substr(src + 4, end - src - 4), css_key, keys);
    if (kept.empty()) continue;
    // Only the src: declaration is replaced; font-family, weight and the other declarations are
    // kept as they were.
    body.replace(src, end - src, "src: " + kept);
    out += "@font-face {" + body + "}\n";
  }
  return out;
}

}  // namespace kavo::embed
