#include <string>

#include "core/text.h"
#include "infrastructure/http/url_internal.h"

namespace kavo::http::url_detail {
namespace {

// The printable ASCII characters each set encodes, in the order of EncodeSet; control
// characters and every byte above "~" are in all of them.
constexpr std::string_view kEncodedAscii[] = {
    "",                       // C0Control
    " \"<>`",                 // Fragment
    " \"#<>",                 // Query
    " \"#<>'",                // SpecialQuery
    " \"#<>?`{}",             // Path
    " \"#<>?`{}/:;=@[\\]^|",  // Userinfo
};

bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  return kEncodedAscii[static_cast<size_t>(set)].find(static_cast<char>(b)) !=
         std::string_view::npos;
}

}  // namespace

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  text::append_utf8(bytes, c);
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

}  // namespace kavo::http::url_detail
