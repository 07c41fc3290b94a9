#include "pages/open_rule.h"

#include <regex>

namespace kavo::pages {
namespace {

// The rule only ever looks at the scheme and the two characters after it: a word character,
// then any character but a line break. libstdc++'s regex engine recurses once per character
// for ".+", so a page handing over a very long address would overflow the stack; matching a
// prefix this long gives the same answer for every input.
constexpr std::size_t kDecidingPrefix = 64;

}  // namespace

bool open_rule_allows(std::string_view url) {
  // ECMAScript \w is ASCII only, as in the page's own engine.
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                               std::regex::ECMAScript);
  std::string_view prefix = url.substr(0, kDecidingPrefix);
  return std::regex_search(prefix.begin(), prefix.end(), rule);
}

}  // namespace kavo::pages
