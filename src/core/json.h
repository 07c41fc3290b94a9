#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo {

// JSON with members kept in insertion order, as every document of the launcher needs.
using Json = nlohmann::ordered_json;

// Limits on JSON that comes from outside: page and runner arguments, server answers.
struct JsonLimits {
  // The launcher's documents nest three or four levels. Copying, comparing, writing out and
  // even growing a value recurse once per level, so a value nested thousands of levels deep
  // (a few hundred kilobytes of brackets) would run the thread out of stack.
  size_t max_depth = 64;
};
inline constexpr JsonLimits kJsonLimits{};

// Parses JSON text from outside. Fails with a parse-error text that names the place and the
// kind of the fault and never quotes the text (it may hold a password or a token), such as
// "parse error at line 1, column 5: syntax error while parsing value - unexpected end of
// input; expected '[', '{', or a literal", "parse error at line 1, column 9: syntax error while
// parsing value - invalid string: missing closing quote", or "parse error: arrays and objects
// nested deeper than 64 levels". Nothing deeper than the limit is ever built.
Result<Json> parse_json(std::string_view text);

// The JSON library's description of a failure to read, in the form parse_json answers: without
// the library's exception id and without any of the input it quotes.
std::string json_error_text(const Json::exception& error);

// How a value reads in a type-mismatch text: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// Appends `text` as a JSON string, as the compact dump writes it. Plain printable ASCII is
// copied with only '"' and '\\' escaped; anything else goes through the JSON library, which
// escapes it and replaces bytes that are not UTF-8. For writers of large documents by hand.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kavo
