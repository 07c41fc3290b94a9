#pragma once

// Decoding of command arguments by key with strict types. Every failure has the form
// "invalid args `{key}` for command `{name}`: {reason}"; a missing key's reason is
// "command {name} missing required key {key}", a wrong value's is the reader's description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kavo::bridge {

class Args {
 public:
  // `args` is the value the page sent; anything but an object means every key is missing.
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  // A text that is a secret (password, key, token): a value of the wrong kind is described by
  // its kind alone, so the failure text never repeats it.
  Result<std::string> secret_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Absent or null is none.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<int32_t> i32(std::string_view key) const;
  // Absent or null is none.
  Result<std::optional<uint64_t>> optional_u64(std::string_view key) const;
  // The value under `key` as sent; null when the key is absent.
  const Json& optional(std::string_view key) const;
  // The text under `key`, or `fallback` when it is absent or not a text (the shell's window and
  // dialog functions take their defaults that way).
  std::string text_or(std::string_view key, std::string_view fallback) const;

  // The value under `key`, or the missing-key failure (for decoders of records elsewhere).
  Result<const Json*> required(std::string_view key) const;
  // The invalid-args text for `key` with the given reason.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;

  std::string_view command_;
  const Json& args_;
};

// The reader's description of a JSON value whose kind does not fit, such as
// "invalid type: string \"5\", expected i32".
std::string describe_mismatch(const Json& value, std::string_view expected);

}  // namespace kavo::bridge
