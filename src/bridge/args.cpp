/*
 * Implements Args' typed reads of one command's JSON arguments. Each required read goes through
 * required(), which uses find() and turns an absent key into the invalid-args failure, then checks
 * the JSON kind and builds its reason with describe_mismatch or an out-of-range text. The optional
 * reads treat an absent key and null alike as none, and text_or and optional never fail.
 */
#include "bridge/args.h"

#include <fmt/format.h>

#include <limits>

namespace kavo::bridge {
// The reason has the form "invalid type: <description>, expected <expected>", with the description
// from describe_json_value.
std::string describe_mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

const Json* Args::find(std::string_view key) const {
  // When the arguments are not an object, every key comes back as absent.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // The pointer points into the caller's Json, which args_ only refers to, so it is valid only
  // while that value lives unchanged.
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Result<const Json*> Args::required(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr)
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return value;
}

Result<std::string> Args::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid(key, describe_mismatch(**value, "a string")));
  return (*value)->get<std::string>();
}

Result<std::string> Args::secret_text(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  const Json& v = **value;
  // Unlike text(), a mismatch never goes through describe_mismatch, so the value itself never
  // reaches the failure text.
  if (v.is_string()) return v.get<std::string>();
  // Floats are tested before is_number, so 1.5 is reported as "floating point" and any other
  // number as "integer". A password sent as 42 gives "invalid type: integer, expected a string".
  std::string_view kind = v.is_null()           ? "null"
                          : v.is_boolean()      ? "boolean"
                          : v.is_number_float() ? "floating point"
                          : v.is_number()       ? "integer"
                          : v.is_array()        ? "sequence"
                          : v.is_object()       ? "map"
                                                : "value";
  return fail(invalid(key, fmt::format("invalid type: {}, expected a string", kind)));
}

Result<bool> Args::boolean(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(invalid(key, describe_mismatch(**value, "a boolean")));
  return (*value)->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const Json* value = find(key);
  // null counts the same as absent.
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  if (!value->is_boolean()) return fail(invalid(key, describe_mismatch(*value, "a boolean")));
  return std::optional<bool>{value->get<bool>()};
}

Result<int32_t> Args::i32(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  const Json& v = **value;
  // The bounds are widened to 64 bits so that both branches can compare without overflow.
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // The unsigned branch only checks the upper bound. For example, 3000000000 fails with "invalid
  // value: integer `3000000000`, expected i32", while 5 is returned as 5.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(hi))
      return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected i32", n)));
    return static_cast<int32_t>(n);
  }
  // The signed branch also catches values below the minimum, such as -3000000000. A float such as
  // 5.0 passes neither test and ends in the type mismatch.
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi)
      return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected i32", n)));
    return static_cast<int32_t>(n);
  }
  return fail(invalid(key, describe_mismatch(v, "i32")));
}

Result<std::optional<uint64_t>> Args::optional_u64(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<uint64_t>{};
  if (value->is_number_unsigned()) return std::optional<uint64_t>{value->get<uint64_t>()};
  if (value->is_number_integer()) {
    // The reader keeps non-negative integers as unsigned, so a signed one is negative.
    return fail(invalid(
        key, fmt::format("invalid value: integer `{}`, expected u64", value->get<int64_t>())));
  }
  return fail(invalid(key, describe_mismatch(*value, "u64")));
}

const Json& Args::optional(std::string_view key) const {
  // The static default-constructed Json lets the returned reference outlive the call when the key
  // is absent.
  static const Json kAbsent;
  const Json* value = find(key);
  return value != nullptr ? *value : kAbsent;
}

std::string Args::text_or(std::string_view key, std::string_view fallback) const {
  const Json* value = find(key);
  // A value of the wrong kind is not an error here: with {"title": 5} and fallback "Main", the
  // result is "Main".
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace kavo::bridge
