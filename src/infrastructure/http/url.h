#pragma once

// A URL parser that follows the WHATWG URL standard for absolute URLs (no base URL): the same
// hosts, schemes and failures as a browser. The launcher parses every address with it and
// hands the HTTP client the serialization, never the text it was given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::http {

enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialized
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;                  // serialized: domain in ASCII (punycode), "1.2.3.4", "[::1]"
  std::optional<uint16_t> port;      // none when absent or the scheme's default
  std::string path;                  // serialized path (or opaque path)
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the whole serialization
};

// Parses an absolute URL. The error is the parser's description, such as
// "relative URL without a base", "invalid international domain name", "invalid IPv4 address",
// "invalid port number", "empty host".
Result<Url> parse_url(std::string_view input);

}  // namespace kavo::http
