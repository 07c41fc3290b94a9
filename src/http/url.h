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

// None: the URL has no host at all ("mailto:x", "sc:/p"). Empty: the host is the empty string
// ("file:///p", "sc:///p"). Opaque: the percent-encoded host of a scheme we know nothing of.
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

// The parser's descriptions of a failure, the texts that follow "Invalid URL '...': ".
namespace url_error {
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInvalidIdna = "invalid international domain name";
// Text that is not UTF-8 gets the description of its first bad sequence instead, such as
// "invalid utf-8 sequence of 1 bytes from index 8".
}  // namespace url_error

// Parses an absolute URL.
Result<Url> parse_url(std::string_view input);

// `text` percent-encoded byte by byte as one component of a URL (one segment of a path, for
// example): everything but ASCII letters, digits and "-._~!'()*" is encoded, so no character of
// it can end the segment, start a query or fragment, or be read as an escape.
std::string percent_encode_component(std::string_view text);

}  // namespace kavo::http
