#include <string>

#include "core/text.h"
#include "http/url_internal.h"

namespace kavo::http::url_detail {
namespace {

// The printable ASCII characters each set encodes, in the order of EncodeSet; control
// characters and every byte above "~" are in all of them.
constexpr std::string_view kEncodedAscii[] = {
    "",                            // C0Control
    " \"<>`",                      // Fragment
    " \"#<>",                      // Query
    " \"#<>'",                     // SpecialQuery
    " \"#<>?`{}",                  // Path
    " \"#<>?`{}/:;=@[\\]^|",       // Userinfo
    " \"#$%&+,/:;<=>?@[\\]^`{|}",  // Component
};

bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  return kEncodedAscii[static_cast<size_t>(set)].find(static_cast<char>(b)) !=
         std::string_view::npos;
}

void append_bytes_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
}

}  // namespace

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  text::append_utf8(bytes, c);
  append_bytes_encoded(out, bytes, set);
}

}  // namespace kavo::http::url_detail

namespace kavo::http {

std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  url_detail::append_bytes_encoded(out, text, url_detail::EncodeSet::Component);
  return out;
}

}  // namespace kavo::http
