/*
 * Turns dotted decimal text into a Version: each dot-separated part is read as an unsigned 64-bit
 * number, then trailing zeros are dropped, and any bad part fails with a message quoting the whole
 * text.
 */
#include "update/version.h"

#include <fmt/format.h>

#include <charconv>

namespace kavo::update {
namespace {

constexpr size_t kMaxComponents = 8;

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto malformed = [&](std::string_view why) {
    return fail(fmt::format("malformed version \"{}\": {}", text, why));
  };
  if (text.empty()) return malformed("it is empty");
  Version version;
  std::string_view rest = text;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty()) return malformed("a component is empty");
    // Checked before the push, so the ninth part of "1.2.3.4.5.6.7.8.9" fails.
    if (version.components.size() == kMaxComponents)
      return malformed(fmt::format("more than {} components", kMaxComponents));
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec == std::errc::result_out_of_range) return malformed("a component is too large");
    // A sign, a blank or a suffix ("1a") stops the parse early or fails it outright.
    if (ec != std::errc() || end != part.data() + part.size())
      return malformed("only digits and dots are allowed");
    version.components.push_back(value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "1.0.0" becomes {1}; "0.0" becomes no components at all.
  while (!version.components.empty() && version.components.back() == 0)
    version.components.pop_back();
  return version;
}

}  // namespace kavo::update
