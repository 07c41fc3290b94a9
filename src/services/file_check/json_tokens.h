#pragma once

// The two JSON tokens that can run across pieces of a streamed text, read byte by byte as the
// JSON library reads them: a string (escapes, surrogate pairs, well-formed UTF-8, no control
// characters) and a number (its grammar, and whether its value fits a double). For the file
// list's reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::services::json_tokens {

// Where reading a token stands after a piece.
enum class Step : uint8_t {
  More,   // the piece ended inside the token
  Ended,  // the token is complete
  Fault,  // the text is no JSON
};

// How much of a string's decoded text is kept: nothing, enough to compare it with a short
// name, or all of it.
enum class Capture : uint8_t { None, Name, Whole };

// A string, from the byte after its opening quote.
class StringToken {
 public:
  void start(Capture capture);
  // Reads from `at` on; `at` ends one past the closing quote (Ended), at the faulty byte
  // (Fault) or at the piece's end (More).
  Step read(std::string_view piece, size_t& at);

  // The decoded text, as far as it was kept.
  std::string& decoded() { return decoded_; }
  // Whether the text is `name` exactly (only meaningful with Capture::Name or Whole).
  bool is(std::string_view name) const { return !cut_ && decoded_ == name; }

 private:
  enum class Within : uint8_t {
    Plain,
    Escape,        // after '\'
    Hex,           // inside the four digits of \u
    Utf8,          // inside a multi-byte UTF-8 sequence
    LowBackslash,  // after a high surrogate: a '\' must follow
    LowU,          // then a 'u'
  };

  bool start_utf8(unsigned char c);
  bool read_escape(unsigned char c);
  bool finish_code();
  void keep(std::string_view bytes);
  void keep_code(uint32_t code);

  Capture capture_ = Capture::None;
  Within within_ = Within::Plain;
  std::string decoded_;
  bool cut_ = false;   // a name capture that overflowed
  uint32_t code_ = 0;  // \u digits so far
  int hex_left_ = 0;
  uint32_t high_ = 0;  // a high surrogate waiting for its low half
  int utf8_left_ = 0;
  unsigned char utf8_low_ = 0x80;  // the range of the next continuation byte
  unsigned char utf8_high_ = 0xBF;
};

// A number, from its first byte.
class NumberToken {
 public:
  void start(unsigned char first);
  // Reads from `at` on. A byte that cannot continue the number ends it (Ended, `at` at that
  // byte, which belongs to what follows) or is a fault (Fault).
  Step read(std::string_view piece, size_t& at);
  // Whether the number is complete when the text ends right here.
  bool may_end() const;
  // Whether its value fits a double: the JSON library refuses the text when it does not.
  bool finite() const;
  // Its value when it is a plain unsigned integer (no sign, fraction or exponent) within 64
  // bits; none otherwise.
  std::optional<uint64_t> plain_unsigned() const;

 private:
  enum class Within : uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpInt };

  void digit(char c, bool fraction);

  Within within_ = Within::Int;
  bool plain_ = true;
  uint64_t value_ = 0;
  // For the range: the significant digits (the first kKeptDigits of them), where the leading
  // one stands, and the exponent.
  bool lead_ = false;
  bool lead_in_fraction_ = false;
  int64_t integer_digits_ = 0;  // from the leading digit on
  int64_t zeros_after_point_ = 0;
  std::string digits_;
  bool cut_nonzero_ = false;
  int64_t exponent_ = 0;
  bool exponent_negative_ = false;
};

}  // namespace kavo::services::json_tokens
