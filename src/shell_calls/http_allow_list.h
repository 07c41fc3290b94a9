#pragma once

// The addresses the page may request through the shell's own HTTP interface: five patterns,
// each https with the path "/*":
//
//   https://*.<web domain>/*        any subdomain, at any depth (not the domain itself)
//   https://*.<game-site domain>/*
//   https://*.<maker's domain>/*
//   https://<web host>/*
//   https://<download host>/*
//
// Anything else is refused: another scheme (http too), a host given as an address, user
// information, a port other than https's own. The address is read by our URL parser, so what
// is checked is what is requested.

#include <string_view>

#include "core/result.h"

namespace kavo::shell_calls {

// Fails with "Invalid URL '{url}': {error}" or "URL '{url}' is not on the shell's HTTP
// allow-list: {reason}".
Status shell_http_allows(std::string_view url);

}  // namespace kavo::shell_calls
