#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace kavo {
namespace {

// The library's own document builder, stopped before an array or object would open one level
// deeper than the limit. Its parser keeps the open levels in a list of its own rather than on
// the stack, so counting them here is all it takes.
class DepthLimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthLimitedBuilder(Json& result) : builder_(result, /*allow_exceptions=*/false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(binary_t& value) { return builder_.binary(value); }
  bool key(string_t& value) { return builder_.key(value); }
  bool start_object(size_t elements) { return deeper() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(size_t elements) { return deeper() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& error) {
    error_ = json_error_text(error);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ <= kJsonLimits.max_depth) return true;
    error_ = fmt::format("parse error: arrays and objects nested deeper than {} levels",
                         kJsonLimits.max_depth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  size_t depth_ = 0;
  std::optional<std::string> error_;
};

// The names the parser gives the tokens it expected.
constexpr std::array<std::string_view, 13> kTokenKinds = {"true literal",
                                                          "false literal",
                                                          "null literal",
                                                          "string literal",
                                                          "number literal",
                                                          "'['",
                                                          "'{'",
                                                          "']'",
                                                          "'}'",
                                                          "':'",
                                                          "','",
                                                          "end of input",
                                                          "'[', '{', or a literal"};

}  // namespace

std::string json_error_text(const Json::exception& error) {
  std::string_view text = error.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // "number overflow parsing '1e999'": the kind is all that is said.
  if (constexpr std::string_view kOverflow = "number overflow"; text.starts_with(kOverflow))
    return "parse error: " + std::string(kOverflow);
  // "...: syntax error while parsing value - invalid literal; last read: '<the input>'" and
  // maybe "; expected <what>". What was read runs to the end or to the "; expected" part; the
  // input may itself hold those words, so only a part naming one of the parser's own token
  // kinds is kept.
  constexpr std::string_view kLastRead = "; last read: '";
  size_t quoted = text.find(kLastRead);
  if (quoted == std::string_view::npos) return std::string(text);
  std::string result(text.substr(0, quoted));
  constexpr std::string_view kExpected = "; expected ";
  size_t expected = text.rfind(kExpected);
  if (expected != std::string_view::npos && expected > quoted) {
    std::string_view kind = text.substr(expected + kExpected.size());
    if (std::ranges::find(kTokenKinds, kind) != kTokenKinds.end()) result += text.substr(expected);
  }
  return result;
}

Result<Json> parse_json(std::string_view text) {
  Json result;
  DepthLimitedBuilder builder(result);
  if (!Json::sax_parse(text, &builder) || builder.error()) {
    return fail(builder.error().value_or("parse error"));
  }
  return result;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (!plain) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace kavo
