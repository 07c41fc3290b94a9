#pragma once

#include <nlohmann/json.hpp>

namespace kavo {

// JSON with members kept in insertion order, as every document of the launcher needs.
using Json = nlohmann::ordered_json;

}  // namespace kavo
