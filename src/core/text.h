#pragma once

// Unicode helpers shared by the modules: UTF-8 validation with a readable description, lossy
// repair, and Unicode case mapping (root locale, as the product's rules ask).

#include <optional>
#include <string>
#include <string_view>

namespace kavo::text {

// None when `bytes` is valid UTF-8; otherwise a description of the first invalid sequence,
// for example "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code points of valid UTF-8 (check or repair the bytes first), and back.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view code_points);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Unicode upper/lower case of UTF-8 text (full case mapping, root locale). Invalid input
// bytes are repaired first.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

// Decodes `bytes` in the named character set (an IANA or MIME label such as "iso-8859-1");
// undecodable bytes become U+FFFD. An empty or unknown label decodes as UTF-8.
std::string decode(std::string_view bytes, std::string_view charset);

// `text` without Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Bytes that are not UTF-8
// are kept.
std::string_view trim_white_space(std::string_view text);

// `text` without the ASCII bytes of `blanks` at either end, for protocol and file-format text
// (header fields, INI and desktop-entry lines) where only those bytes count as blank.
std::string_view trim_ascii(std::string_view text, std::string_view blanks = " \t");

// True when `a` and `b` are equal with ASCII letters compared without case (header names,
// tokens); every other byte must match exactly.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

// `text` in double quotes with backslashes and double quotes escaped, as paths appear in log
// lines.
std::string quoted(std::string_view text);

// At most the first `max_chars` characters of `text`, then "…" when anything was left out: how
// an error text quotes a body from outside. Bytes that are not UTF-8 are repaired.
std::string shortened(std::string_view text, size_t max_chars);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char32_t c);

}  // namespace kavo::text
