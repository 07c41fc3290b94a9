#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kavo {

// JSON with members kept in insertion order, as every document of the launcher needs.
using Json = nlohmann::ordered_json;

// How a value reads in a type-mismatch text: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// Appends `text` as a JSON string, as the compact dump writes it. Plain printable ASCII is
// copied with only '"' and '\\' escaped; anything else goes through the JSON library, which
// escapes it and replaces bytes that are not UTF-8. For writers of large documents by hand.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kavo
