#pragma once

// Launcher versions as the update manifest gives them: dotted decimal numbers, compared
// component by component as numbers (1.0.10 is newer than 1.0.9).

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavo::update {

struct Version {
  // Trailing zero components are dropped, so 1.0 and 1.0.0 are the same version.
  std::vector<uint64_t> components;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return a.components <=> b.components;
  }
};

// Parses "1.0.10". Only plain dotted numbers are versions: a pre-release or build suffix
// ("1.0.1-beta", "1.0.1+5"), a leading "v", blanks, empty components, more than 8 components
// or a component beyond 2^64-1 fail with a text naming the version. Such a build cannot be
// ordered against ours, so it is never offered.
Result<Version> parse_version(std::string_view text);

}  // namespace kavo::update
