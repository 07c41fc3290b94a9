#pragma once

#include <expected>
#include <string>

namespace kavo {

// Every operation that can fail answers a value or an English error text. Context is added by
// prefixing ("Failed to read config: " + inner); there are no numeric error codes.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace kavo
