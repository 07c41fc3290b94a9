#pragma once

// Rewrites the @font-face rules of an npm font package's style sheet for the embedded table.
// Those sheets name every subset, each with a .woff fallback; the window embeds a few woff2
// subsets only, so the sheet must name exactly those, by their keys, or the page would ask its
// origin for files it does not have (or, for an absolute url(), another host).

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace kavo::embed {

// The @font-face rules of `css` (comments and other rules dropped), each rule's src: keeping
// only the url() sources that resolve, relative to `css_key`, to one of `keys`, rewritten to
// that key; a rule left with no source is dropped. Absolute addresses are never kept. Fails on
// a rule without its closing brace.
std::expected<std::string, std::string> embedded_font_faces(std::string_view css,
                                                            std::string_view css_key,
                                                            const std::set<std::string>& keys);

}  // namespace kavo::embed
