#pragma once

// Which addresses the page may hand to the system (new windows, external links):
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+

#include <string_view>

namespace kavo::pages {

bool open_rule_allows(std::string_view url);

}  // namespace kavo::pages
