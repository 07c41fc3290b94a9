#include "services/file_check/json_tokens.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace kavo::services::json_tokens {
namespace {

constexpr size_t kNameCapture = 8;  // longer than every name compared against

// A double's range: the largest finite one is 1.797...e308. A number whose leading digit stands
// at 10^308 is converted from its first digits, which are more than that double's 309.
constexpr int64_t kLargestExponent = 308;
constexpr size_t kKeptDigits = 400;
constexpr int64_t kExponentCap = 1'000'000'000;

bool plain_string_byte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

}  // namespace

void StringToken::start(Capture capture) {
  capture_ = capture;
  within_ = Within::Plain;
  decoded_.clear();
  cut_ = false;
  high_ = 0;
}

Step StringToken::read(std::string_view piece, size_t& at) {
  while (at < piece.size()) {
    auto c = static_cast<unsigned char>(piece[at]);
    switch (within_) {
      case Within::Plain: {
        size_t run = at;
        while (run < piece.size() && plain_string_byte(static_cast<unsigned char>(piece[run])))
          ++run;
        if (run > at) keep(piece.substr(at, run - at));
        at = run;
        if (at == piece.size()) return Step::More;
        c = static_cast<unsigned char>(piece[at]);
        if (c == '"') {
          ++at;
          return Step::Ended;
        }
        if (c == '\\') {
          within_ = Within::Escape;
        } else if (c < 0x20 || !start_utf8(c)) {
          return Step::Fault;
        } else {
          keep(piece.substr(at, 1));
        }
        break;
      }
      case Within::Escape:
        if (!read_escape(c)) return Step::Fault;
        break;
      case Within::Hex: {
        int digit = text::hex_digit_value(c);
        if (digit < 0) return Step::Fault;
        code_ = code_ * 16 + static_cast<uint32_t>(digit);
        if (--hex_left_ == 0 && !finish_code()) return Step::Fault;
        break;
      }
      case Within::Utf8:
        if (c < utf8_low_ || c > utf8_high_) return Step::Fault;
        keep(piece.substr(at, 1));
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_left_ == 0) within_ = Within::Plain;
        break;
      case Within::LowBackslash:
        if (c != '\\') return Step::Fault;
        within_ = Within::LowU;
        break;
      case Within::LowU:
        if (c != 'u') return Step::Fault;
        within_ = Within::Hex;
        code_ = 0;
        hex_left_ = 4;
        break;
    }
    ++at;
  }
  return Step::More;
}

// The first byte of a multi-byte UTF-8 sequence, with the range its next byte must fall in
// (well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF).
bool StringToken::start_utf8(unsigned char c) {
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_left_ = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    utf8_left_ = 2;
    if (c == 0xE0) utf8_low_ = 0xA0;
    if (c == 0xED) utf8_high_ = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    utf8_left_ = 3;
    if (c == 0xF0) utf8_low_ = 0x90;
    if (c == 0xF4) utf8_high_ = 0x8F;
  } else {
    return false;
  }
  within_ = Within::Utf8;
  return true;
}

bool StringToken::read_escape(unsigned char c) {
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(c);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      within_ = Within::Hex;
      code_ = 0;
      hex_left_ = 4;
      return true;
    default:
      return false;
  }
  keep(std::string_view(&plain, 1));
  within_ = Within::Plain;
  return true;
}

// Four \u digits are in: a high surrogate waits for its low half, a lone low half is refused.
bool StringToken::finish_code() {
  if (high_ != 0) {
    if (code_ < 0xDC00 || code_ > 0xDFFF) return false;
    keep_code(0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00));
    high_ = 0;
    within_ = Within::Plain;
    return true;
  }
  if (code_ >= 0xD800 && code_ <= 0xDBFF) {
    high_ = code_;
    within_ = Within::LowBackslash;
    return true;
  }
  if (code_ >= 0xDC00 && code_ <= 0xDFFF) return false;
  keep_code(code_);
  within_ = Within::Plain;
  return true;
}

void StringToken::keep(std::string_view bytes) {
  if (capture_ == Capture::Whole) {
    decoded_.append(bytes);
  } else if (capture_ == Capture::Name) {
    if (decoded_.size() + bytes.size() > kNameCapture)
      cut_ = true;
    else
      decoded_.append(bytes);
  }
}

void StringToken::keep_code(uint32_t code) {
  if (capture_ == Capture::None) return;
  std::string bytes;
  text::append_utf8(bytes, code);
  keep(bytes);
}

void NumberToken::start(unsigned char first) {
  *this = NumberToken{};
  plain_ = first != '-';
  within_ = first == '-' ? Within::Minus : first == '0' ? Within::Zero : Within::Int;
  if (first >= '0' && first <= '9') {
    value_ = first - '0';
    digit(static_cast<char>(first), false);
  }
}

Step NumberToken::read(std::string_view piece, size_t& at) {
  for (; at < piece.size(); ++at) {
    auto c = static_cast<unsigned char>(piece[at]);
    bool is_digit = c >= '0' && c <= '9';
    switch (within_) {
      case Within::Minus:
        if (!is_digit) return Step::Fault;
        within_ = c == '0' ? Within::Zero : Within::Int;
        digit(static_cast<char>(c), false);
        continue;
      case Within::Int:
        if (is_digit) {
          auto next = static_cast<uint64_t>(c - '0');
          if (value_ > (UINT64_MAX - next) / 10) plain_ = false;
          value_ = value_ * 10 + next;
          digit(static_cast<char>(c), false);
          continue;
        }
        [[fallthrough]];
      case Within::Zero:
        if (c == '.' || c == 'e' || c == 'E') {
          within_ = c == '.' ? Within::Dot : Within::Exp;
          plain_ = false;
          continue;
        }
        return Step::Ended;
      case Within::Dot:
      case Within::Frac:
        if (is_digit) {
          within_ = Within::Frac;
          digit(static_cast<char>(c), true);
          continue;
        }
        if (within_ == Within::Dot) return Step::Fault;
        if (c == 'e' || c == 'E') {
          within_ = Within::Exp;
          continue;
        }
        return Step::Ended;
      case Within::Exp:
        if (c == '+' || c == '-') {
          within_ = Within::ExpSign;
          exponent_negative_ = c == '-';
          continue;
        }
        [[fallthrough]];
      case Within::ExpSign:
      case Within::ExpInt:
        if (is_digit) {
          within_ = Within::ExpInt;
          exponent_ = std::min<int64_t>(exponent_ * 10 + (c - '0'), kExponentCap);
          continue;
        }
        if (within_ != Within::ExpInt) return Step::Fault;
        return Step::Ended;
    }
  }
  return Step::More;
}

bool NumberToken::may_end() const {
  return within_ == Within::Zero || within_ == Within::Int || within_ == Within::Frac ||
         within_ == Within::ExpInt;
}

void NumberToken::digit(char c, bool fraction) {
  if (!lead_) {
    if (c == '0') {
      if (fraction) ++zeros_after_point_;
      return;
    }
    lead_ = true;
    lead_in_fraction_ = fraction;
  }
  if (!fraction) ++integer_digits_;
  if (digits_.size() < kKeptDigits)
    digits_.push_back(c);
  else if (c != '0')
    cut_nonzero_ = true;
}

// The decimal exponent of the leading digit settles nearly every number; only one whose leading
// digit stands at 10^308 is converted, from its first digits and a last one that stands for any
// nonzero digit cut off (which rounds the same way).
bool NumberToken::finite() const {
  if (!lead_) return true;  // zero
  int64_t leading = lead_in_fraction_ ? -(zeros_after_point_ + 1) : integer_digits_ - 1;
  leading += exponent_negative_ ? -exponent_ : exponent_;
  if (leading != kLargestExponent) return leading < kLargestExponent;
  std::string text = digits_;
  if (cut_nonzero_) text.push_back('1');
  // Digits and an exponent only: no decimal point, whose character depends on the locale.
  const int64_t exponent = kLargestExponent - static_cast<int64_t>(text.size()) + 1;
  // Appended in two steps: GCC 12 at -O2 takes `"e" + std::to_string(...)` for an overlapping
  // copy and warns (-Wrestrict, a false positive: GCC bug 105651).
  text += 'e';
  text += std::to_string(exponent);
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

std::optional<uint64_t> NumberToken::plain_unsigned() const {
  if (!plain_) return std::nullopt;
  return value_;
}

}  // namespace kavo::services::json_tokens
