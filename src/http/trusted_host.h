#pragma once

// The trusted-host rule that every game-file address and launcher download address must pass.

#include <array>
#include <string_view>

#include "core/result.h"
#include "kavo/service_profile.h"

namespace kavo::http {

// File host, website host, maker's domain, game-site domain.
inline constexpr std::array<std::string_view, 4> ALLOWED_DOMAINS = profile::kAllowedDomains;

// https only, and the host equal to or under one of ALLOWED_DOMAINS. Texts:
// "Invalid URL '{url}': {error}", "URL must use HTTPS, got: {scheme}://",
// "URL has no host: {url}",
// "URL '{url}' is from untrusted domain '{host}'. Allowed domains: [\"d1\", ...]".
Status validate_url(std::string_view url);

// True when `host` ends with a dot followed by `domain` ("a.b.example" under "b.example"), so a
// host that merely ends with the domain's letters ("evilb.example") is not under it. Both are
// compared as given: lower-case them first.
bool is_under_domain(std::string_view host, std::string_view domain);

}  // namespace kavo::http
