#pragma once

// The pieces of the URL parser that its source files share: host parsing (url_host.cpp) and
// text encoding (url_encoding.cpp). Not for use outside the parser.

#include <string>
#include <string_view>

#include "core/result.h"
#include "http/url.h"

namespace kavo::http::url_detail {

struct Host {
  HostKind kind = HostKind::None;
  std::string serialized;
};

// Parses the host text of an authority (code points as given, still percent-encoded).
// `is_opaque` for schemes that are not special: their hosts are kept percent-encoded, not
// turned into domains or IPv4 addresses.
Result<Host> parse_host(std::u32string_view input, bool is_opaque);

// The percent-encode sets; each encodes every byte of a non-ASCII code point.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

}  // namespace kavo::http::url_detail
