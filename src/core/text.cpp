#include "core/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace kavo::text {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
// Follows the well-formed byte sequences of Unicode (no overlongs, no surrogates, <= U+10FFFF).
size_t valid_sequence_at(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100;
  };
  unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = at(k);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// Number of bytes of the maximal invalid prefix at `i` (at least 1), so one U+FFFD stands for
// each maximal subpart, as the Unicode "substitution of maximal subparts" practice does.
size_t invalid_run_at(std::string_view s, size_t i) {
  unsigned b0 = static_cast<unsigned char>(s[i]);
  size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
  size_t n = 1;
  while (n < need && i + n < s.size()) {
    // Stop at the first byte that could not continue the prefix read so far.
    std::string probe(s.substr(i, n + 1));
    probe.append(need - n - 1, '\x80');
    if (valid_sequence_at(probe, 0) == 0) break;
    ++n;
  }
  return n;
}

std::string map_case(std::string_view utf8, bool upper) {
  std::string repaired = utf8_lossy(utf8);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `size` bytes at the start of `bytes`, or
// none; only the few multi-byte white-space characters matter here, so overlong forms and
// surrogates need no special care (none of them decodes to one of those).
std::optional<char32_t> decode_at(std::string_view bytes, size_t size) {
  if (bytes.size() < size) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (size == 1) return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
  const unsigned char lead_mask = size == 2 ? 0xE0 : size == 3 ? 0xF0 : 0xF8;
  const unsigned char lead_bits = size == 2 ? 0xC0 : size == 3 ? 0xE0 : 0xF0;
  if ((byte(0) & lead_mask) != lead_bits) return std::nullopt;
  char32_t c = byte(0) & static_cast<unsigned char>(~lead_mask);
  for (size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return c;
}

// Length of a white-space character at the start of `text`, 0 when there is none.
size_t leading_space(std::string_view text) {
  for (size_t size = 1; size <= 3; ++size) {
    if (auto c = decode_at(text, size); c && is_white_space(*c)) return size;
  }
  return 0;
}

// Length of a white-space character at the end of `text`, 0 when there is none.
size_t trailing_space(std::string_view text) {
  for (size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    if (auto c = decode_at(text.substr(text.size() - size), size); c && is_white_space(*c)) {
      return size;
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence_at(bytes, i);
    if (n == 0) {
      size_t bad = invalid_run_at(bytes, i);
      // Only a lead byte that can begin a sequence (C2-F4) makes a cut-off one; F5-FF never do.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      if (i + bad >= bytes.size() && bad < 4 && lead >= 0xC2 && lead <= 0xF4)
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence_at(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_run_at(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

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

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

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

std::string to_upper(std::string_view utf8) {
  return map_case(utf8, true);
}

std::string to_lower(std::string_view utf8) {
  return map_case(utf8, false);
}

std::string decode(std::string_view bytes, std::string_view charset) {
  std::string label(charset);
  if (label.empty()) return utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(label.c_str(), &status),
                                                          ucnv_close);
  if (U_FAILURE(status) || conv == nullptr) return utf8_lossy(bytes);
  std::string_view name = ucnv_getName(conv.get(), &status);
  if (name == "UTF-8") return utf8_lossy(bytes);
  // ICU's default substitution for undecodable input is U+FFFD in Unicode output.
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string shortened(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte but a UTF-8 continuation byte begins a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) return utf8_lossy(text.substr(0, i)) + "…";
  }
  return utf8_lossy(text);
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kavo::text
