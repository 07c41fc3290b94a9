#include "services/file_list_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kavo::services {
namespace {

// What the reader expects next outside a token.
enum class Want : uint8_t {
  Value,         // a value (after the start, a ':' or a ',' inside an array)
  ValueOrClose,  // right after '['
  KeyOrClose,    // right after '{'
  Key,           // after a ',' inside an object
  Colon,
  CommaOrClose,  // after a value inside an array or object
  End,           // after the root value: only white space
};

enum class Token : uint8_t { None, Bom, String, Number, Literal };

enum class StringStep : uint8_t {
  Plain,
  Escape,        // after '\'
  Hex,           // inside the four digits of \u
  Utf8,          // inside a multi-byte UTF-8 sequence
  LowBackslash,  // after a high surrogate: a '\' must follow
  LowU,          // then a 'u'
};

// The number grammar of JSON, one step per state.
enum class NumberStep : uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpInt };

// How much of a decoded string is kept: nothing, enough to compare with a short name, or all.
enum class Capture : uint8_t { None, Name, Whole };

constexpr size_t kNameCapture = 8;  // longer than every name compared against

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether a JSON number is within the range of a double. The JSON library reads every number
// that is no 64-bit integer as a double and refuses the text when that overflows, so the
// reader must tell the same. The decimal exponent of the leading digit settles nearly every
// number; only one whose leading digit stands at 10^308 is converted, from its first digits
// and a last one that stands for any nonzero digit cut off (which rounds the same way).
class NumberRange {
 public:
  void digit(char c, bool fraction) {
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
  void exponent_sign(bool negative) { exponent_negative_ = negative; }
  void exponent_digit(char c) {
    exponent_ = std::min<int64_t>(exponent_ * 10 + (c - '0'), kExponentCap);
  }

  bool finite() const {
    if (!lead_) return true;  // zero
    int64_t leading = lead_in_fraction_ ? -(zeros_after_point_ + 1) : integer_digits_ - 1;
    leading += exponent_negative_ ? -exponent_ : exponent_;
    if (leading != kLargestExponent) return leading < kLargestExponent;
    std::string text = digits_;
    if (cut_nonzero_) text.push_back('1');
    // Digits and an exponent only: no decimal point, whose character depends on the locale.
    text += "e" + std::to_string(kLargestExponent - static_cast<int64_t>(text.size()) + 1);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

 private:
  static constexpr int64_t kLargestExponent = 308;  // of the largest finite double, 1.79e308
  static constexpr size_t kKeptDigits = 400;  // more than the 309 digits of that double's range
  static constexpr int64_t kExponentCap = 1'000'000'000;

  bool lead_ = false;
  bool lead_in_fraction_ = false;
  int64_t integer_digits_ = 0;  // from the leading digit on
  int64_t zeros_after_point_ = 0;
  std::string digits_;
  bool cut_nonzero_ = false;
  int64_t exponent_ = 0;
  bool exponent_negative_ = false;
};

}  // namespace

struct FileListReader::State {
  Handlers handlers;
  size_t max_depth = 0;
  bool keep_text = false;

  ListReadError error = ListReadError::None;
  Want want = Want::Value;
  std::vector<char> open;  // '{' or '[' of every open container, innermost last
  bool started = false;    // a byte of the text was seen (a byte-order mark may come first)
  bool ended = false;      // a NUL byte after the root value: the JSON library stops there

  // The token in progress.
  Token token = Token::None;
  // Strings.
  StringStep string_step = StringStep::Plain;
  bool is_key = false;
  Capture capture = Capture::None;
  std::string decoded;
  bool decoded_cut = false;  // a name capture that overflowed
  uint32_t code = 0;         // \u digits so far
  int hex_left = 0;
  uint32_t high = 0;  // a high surrogate waiting for its low half
  int utf8_left = 0;
  unsigned char utf8_low = 0x80, utf8_high = 0xBF;  // the range of the next continuation byte
  // Numbers.
  NumberStep number_step = NumberStep::Int;
  bool plain_unsigned = true;  // no sign, fraction or exponent, and no overflow
  uint64_t number = 0;
  NumberRange range;
  // Literals.
  std::string_view literal;
  size_t literal_at = 0;

  // Where the text stands for the list.
  bool root_member_is_files = false;
  bool in_files = false;     // inside the root's "files" array
  bool files_array = false;  // the last "files" member is an array
  uint64_t entries = 0;
  bool in_entry = false;
  ListEntryFields entry;
  EntryField* member_field = nullptr;  // the field the entry's current member feeds
  EntryField* value_field = nullptr;   // the field of the value being read at the entry's level
  size_t entry_from = 0;               // where the entry's text starts in the current piece

  std::string_view piece;

  size_t depth() const { return open.size(); }

  bool fail(ListReadError why) {
    error = why;
    return false;
  }

  // A syntax fault met at `at` while reading a token.
  size_t stop(size_t at) {
    fail(ListReadError::Syntax);
    return at;
  }

  // The entry's bytes of the current piece up to `end`, when its text is kept.
  void keep_entry_text(size_t end) {
    if (keep_text && in_entry) entry.text.append(piece.substr(entry_from, end - entry_from));
    entry_from = end;
  }

  void begin_value(unsigned char c, size_t at) {
    const size_t d = depth();
    if (d == 1 && open[0] == '{' && root_member_is_files) {
      if (handlers.on_files_member) handlers.on_files_member();
      files_array = c == '[';
      entries = 0;
    }
    if (d == 2 && in_files) {
      in_entry = true;
      entry = ListEntryFields{};
      entry.object = c == '{';
      entry_from = at;
      member_field = nullptr;
    }
    value_field = nullptr;
    if (d == 3 && in_entry && entry.object && member_field != nullptr) {
      value_field = member_field;
      *value_field = EntryField{.kind = EntryField::Kind::Other};
    }
  }

  // A value ends at `end` (one past its last byte in the current piece).
  void end_value(size_t end) {
    const size_t d = depth();
    if (d == 3 && value_field != nullptr) value_field = nullptr;
    if (d == 2 && in_entry) {
      keep_entry_text(end);
      in_entry = false;
      ++entries;
      if (handlers.on_entry) handlers.on_entry(entry);
    }
    want = d == 0 ? Want::End : Want::CommaOrClose;
  }

  bool open_container(char kind) {
    if (depth() >= max_depth) return fail(ListReadError::TooDeep);
    if (depth() == 1 && open[0] == '{' && root_member_is_files && kind == '[') in_files = true;
    open.push_back(kind);
    want = kind == '{' ? Want::KeyOrClose : Want::ValueOrClose;
    return true;
  }

  void close_container(size_t at) {
    open.pop_back();
    if (depth() == 1 && in_files) in_files = false;
    end_value(at + 1);
  }

  void start_string(bool key) {
    token = Token::String;
    string_step = StringStep::Plain;
    is_key = key;
    decoded.clear();
    decoded_cut = false;
    const size_t d = depth();
    if (key)
      capture = (d == 1 && open[0] == '{') || (d == 3 && in_entry && entry.object) ? Capture::Name
                                                                                   : Capture::None;
    else
      capture = value_field != nullptr ? Capture::Whole : Capture::None;
  }

  void keep(std::string_view bytes) {
    if (capture == Capture::Whole) {
      decoded.append(bytes);
    } else if (capture == Capture::Name) {
      if (decoded.size() + bytes.size() > kNameCapture)
        decoded_cut = true;
      else
        decoded.append(bytes);
    }
  }

  void keep_code(uint32_t value) {
    if (capture == Capture::None) return;
    std::string bytes;
    text::append_utf8(bytes, value);
    keep(bytes);
  }

  void end_string(size_t at) {
    token = Token::None;
    if (is_key) {
      const bool name = !decoded_cut;
      if (depth() == 1) {
        root_member_is_files = name && decoded == "files";
      } else if (depth() == 3 && in_entry) {
        member_field = nullptr;
        if (name && decoded == "path") member_field = &entry.path;
        if (name && decoded == "hash") member_field = &entry.hash;
        if (name && decoded == "size") member_field = &entry.size;
        if (name && decoded == "url") member_field = &entry.url;
      }
      want = Want::Colon;
      return;
    }
    if (value_field != nullptr && depth() == 3) {
      value_field->kind = EntryField::Kind::String;
      value_field->text = std::move(decoded);
      decoded.clear();
    }
    end_value(at + 1);
  }

  // Reads string bytes from `at`; answers where reading goes on.
  size_t read_string(size_t at) {
    const std::string_view p = piece;
    while (at < p.size()) {
      auto c = static_cast<unsigned char>(p[at]);
      switch (string_step) {
        case StringStep::Plain: {
          size_t run = at;
          while (run < p.size()) {
            auto b = static_cast<unsigned char>(p[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
            ++run;
          }
          if (run > at) keep(p.substr(at, run - at));
          at = run;
          if (at == p.size()) return at;
          c = static_cast<unsigned char>(p[at]);
          if (c == '"') {
            end_string(at);
            return at + 1;
          }
          if (c == '\\') {
            string_step = StringStep::Escape;
          } else if (c < 0x20) {
            return stop(at);
          } else if (!start_utf8(c)) {
            return at;
          } else {
            keep(p.substr(at, 1));
          }
          ++at;
          break;
        }
        case StringStep::Escape:
          if (!read_escape(c)) return at;
          ++at;
          break;
        case StringStep::Hex: {
          int digit = text::hex_digit_value(c);
          if (digit < 0) {
            return stop(at);
          }
          code = code * 16 + static_cast<uint32_t>(digit);
          ++at;
          if (--hex_left == 0 && !finish_code()) return at;
          break;
        }
        case StringStep::Utf8:
          if (c < utf8_low || c > utf8_high) {
            return stop(at);
          }
          keep(p.substr(at, 1));
          utf8_low = 0x80;
          utf8_high = 0xBF;
          if (--utf8_left == 0) string_step = StringStep::Plain;
          ++at;
          break;
        case StringStep::LowBackslash:
        case StringStep::LowU:
          if (c != (string_step == StringStep::LowBackslash ? '\\' : 'u')) {
            return stop(at);
          }
          if (string_step == StringStep::LowU) {
            string_step = StringStep::Hex;
            code = 0;
            hex_left = 4;
          } else {
            string_step = StringStep::LowU;
          }
          ++at;
          break;
      }
      if (error != ListReadError::None) return at;
    }
    return at;
  }

  // The first byte of a multi-byte UTF-8 sequence, with the range its next byte must fall in
  // (well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF).
  bool start_utf8(unsigned char c) {
    utf8_low = 0x80;
    utf8_high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_left = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left = 2;
      if (c == 0xE0) utf8_low = 0xA0;
      if (c == 0xED) utf8_high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left = 3;
      if (c == 0xF0) utf8_low = 0x90;
      if (c == 0xF4) utf8_high = 0x8F;
    } else {
      return fail(ListReadError::Syntax);
    }
    string_step = StringStep::Utf8;
    return true;
  }

  bool read_escape(unsigned char c) {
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
        string_step = StringStep::Hex;
        code = 0;
        hex_left = 4;
        return true;
      default:
        return fail(ListReadError::Syntax);
    }
    keep(std::string_view(&plain, 1));
    string_step = StringStep::Plain;
    return true;
  }

  // Four \u digits are in: a high surrogate waits for its low half, a lone low half is refused.
  bool finish_code() {
    if (high != 0) {
      if (code < 0xDC00 || code > 0xDFFF) return fail(ListReadError::Syntax);
      keep_code(0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00));
      high = 0;
      string_step = StringStep::Plain;
      return true;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      high = code;
      string_step = StringStep::LowBackslash;
      return true;
    }
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(ListReadError::Syntax);
    keep_code(code);
    string_step = StringStep::Plain;
    return true;
  }

  void start_number(unsigned char c) {
    token = Token::Number;
    plain_unsigned = c != '-';
    number = 0;
    range = NumberRange{};
    number_step = c == '-' ? NumberStep::Minus : c == '0' ? NumberStep::Zero : NumberStep::Int;
    if (c >= '0' && c <= '9') {
      number = c - '0';
      range.digit(static_cast<char>(c), false);
    }
  }

  bool number_may_end() const {
    return number_step == NumberStep::Zero || number_step == NumberStep::Int ||
           number_step == NumberStep::Frac || number_step == NumberStep::ExpInt;
  }

  bool end_number(size_t end) {
    token = Token::None;
    if (!range.finite()) return fail(ListReadError::Syntax);
    if (value_field != nullptr && depth() == 3 && plain_unsigned) {
      value_field->kind = EntryField::Kind::Unsigned;
      value_field->number = number;
    }
    end_value(end);
    return true;
  }

  // Reads number bytes from `at`; a byte that cannot continue the number ends it and is read
  // again as what follows.
  size_t read_number(size_t at) {
    const std::string_view p = piece;
    for (; at < p.size(); ++at) {
      auto c = static_cast<unsigned char>(p[at]);
      bool digit = c >= '0' && c <= '9';
      switch (number_step) {
        case NumberStep::Minus:
          if (!digit) return stop(at);
          number_step = c == '0' ? NumberStep::Zero : NumberStep::Int;
          range.digit(static_cast<char>(c), false);
          continue;
        case NumberStep::Int:
          if (digit) {
            uint64_t value = static_cast<uint64_t>(c - '0');
            if (number > (UINT64_MAX - value) / 10) plain_unsigned = false;
            number = number * 10 + value;
            range.digit(static_cast<char>(c), false);
            continue;
          }
          [[fallthrough]];
        case NumberStep::Zero:
          if (c == '.') {
            number_step = NumberStep::Dot;
            plain_unsigned = false;
            continue;
          }
          if (c == 'e' || c == 'E') {
            number_step = NumberStep::Exp;
            plain_unsigned = false;
            continue;
          }
          break;
        case NumberStep::Dot:
        case NumberStep::Frac:
          if (digit) {
            number_step = NumberStep::Frac;
            range.digit(static_cast<char>(c), true);
            continue;
          }
          if (number_step == NumberStep::Dot) return stop(at);
          if (c == 'e' || c == 'E') {
            number_step = NumberStep::Exp;
            continue;
          }
          break;
        case NumberStep::Exp:
          if (c == '+' || c == '-') {
            number_step = NumberStep::ExpSign;
            range.exponent_sign(c == '-');
            continue;
          }
          [[fallthrough]];
        case NumberStep::ExpSign:
        case NumberStep::ExpInt:
          if (digit) {
            number_step = NumberStep::ExpInt;
            range.exponent_digit(static_cast<char>(c));
            continue;
          }
          if (number_step != NumberStep::ExpInt) return stop(at);
          break;
      }
      end_number(at);
      return at;
    }
    return at;
  }

  void start_literal(unsigned char c) {
    token = Token::Literal;
    literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
    literal_at = 1;
  }

  size_t read_literal(size_t at) {
    const std::string_view p = piece;
    for (; at < p.size(); ++at) {
      if (p[at] != literal[literal_at]) return stop(at);
      if (++literal_at == literal.size()) {
        token = Token::None;
        end_value(at + 1);
        return at + 1;
      }
    }
    return at;
  }

  // The byte-order mark the JSON library skips at the very start: EF BB BF.
  size_t read_bom(size_t at) {
    const std::string_view p = piece;
    for (; at < p.size(); ++at) {
      auto c = static_cast<unsigned char>(p[at]);
      if (c != (literal_at == 1 ? 0xBB : 0xBF)) return stop(at);
      if (++literal_at == 3) {
        token = Token::None;
        return at + 1;
      }
    }
    return at;
  }

  // One byte outside any token; false on a fault.
  bool read_structure(unsigned char c, size_t at) {
    switch (want) {
      case Want::End:
        // The JSON library takes a NUL byte for the end of its input: whatever follows the
        // root value after one is never looked at.
        if (c != 0) return fail(ListReadError::Syntax);
        ended = true;
        return true;
      case Want::Colon:
        if (c != ':') return fail(ListReadError::Syntax);
        want = Want::Value;
        return true;
      case Want::KeyOrClose:
      case Want::Key:
        if (c == '"') {
          start_string(true);
          return true;
        }
        if (c == '}' && want == Want::KeyOrClose) {
          close_container(at);
          return true;
        }
        return fail(ListReadError::Syntax);
      case Want::CommaOrClose:
        if (c == ',') {
          want = open.back() == '{' ? Want::Key : Want::Value;
          return true;
        }
        if (c == (open.back() == '{' ? '}' : ']')) {
          close_container(at);
          return true;
        }
        return fail(ListReadError::Syntax);
      case Want::ValueOrClose:
        if (c == ']') {
          close_container(at);
          return true;
        }
        [[fallthrough]];
      case Want::Value:
        return read_value_start(c, at);
    }
    return fail(ListReadError::Syntax);
  }

  bool read_value_start(unsigned char c, size_t at) {
    const bool number = c == '-' || (c >= '0' && c <= '9');
    const bool literal = c == 't' || c == 'f' || c == 'n';
    if (c != '{' && c != '[' && c != '"' && !number && !literal) return fail(ListReadError::Syntax);
    begin_value(c, at);
    if (c == '{' || c == '[') return open_container(static_cast<char>(c));
    if (c == '"')
      start_string(false);
    else if (number)
      start_number(c);
    else
      start_literal(c);
    return true;
  }

  void read(std::string_view bytes) {
    piece = bytes;
    entry_from = 0;
    size_t at = 0;
    if (!started && !bytes.empty()) {
      started = true;
      if (static_cast<unsigned char>(bytes[0]) == 0xEF) {
        token = Token::Bom;
        literal_at = 1;
        at = 1;
      }
    }
    while (at < bytes.size() && error == ListReadError::None && !ended) {
      switch (token) {
        case Token::Bom:
          at = read_bom(at);
          continue;
        case Token::String:
          at = read_string(at);
          continue;
        case Token::Number:
          at = read_number(at);
          continue;
        case Token::Literal:
          at = read_literal(at);
          continue;
        case Token::None:
          break;
      }
      auto c = static_cast<unsigned char>(bytes[at]);
      if (!is_space(c) && !read_structure(c, at)) break;
      ++at;
    }
    if (error == ListReadError::None) keep_entry_text(bytes.size());
  }
};

FileListReader::FileListReader(Handlers handlers, size_t max_depth, bool keep_entry_text)
    : state_(std::make_unique<State>()) {
  state_->handlers = std::move(handlers);
  state_->max_depth = max_depth;
  state_->keep_text = keep_entry_text;
}

FileListReader::~FileListReader() = default;

ListReadError FileListReader::feed(std::string_view piece) {
  if (state_->error == ListReadError::None) state_->read(piece);
  return state_->error;
}

ListReadError FileListReader::finish() {
  State& s = *state_;
  if (s.error != ListReadError::None) return s.error;
  s.piece = {};
  s.entry_from = 0;
  // Only a number can end with the text itself, and only as the whole root.
  if (s.token == Token::Number && s.depth() == 0 && s.number_may_end() && !s.end_number(0))
    return s.error;
  if (s.token != Token::None || s.want != Want::End) s.error = ListReadError::Syntax;
  return s.error;
}

bool FileListReader::has_files_array() const {
  return state_->error == ListReadError::None && state_->want == Want::End && state_->files_array;
}

uint64_t FileListReader::entry_count() const {
  return state_->entries;
}

}  // namespace kavo::services
