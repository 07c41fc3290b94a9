#include <string>

#include "http/url_internal.h"

namespace kavo::http::url_detail {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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
  append_utf8(bytes, c);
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

namespace kavo::http::url_detail {

std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace kavo::http::url_detail
