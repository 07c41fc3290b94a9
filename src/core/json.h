#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavo {

// JSON with members kept in insertion order, as every document of the launcher needs.
using Json = nlohmann::ordered_json;

// How a value reads in a type-mismatch text: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

}  // namespace kavo
