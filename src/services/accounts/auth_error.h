#pragma once

// The sign-in service's error type: a kind and a detail text, shown as a fixed prefix followed
// by the detail. Only ParseError is raised today; the other kinds are kept for the texts.

#include <expected>
#include <string>
#include <utility>

#include "core/result.h"

namespace kavo::accounts {

struct AuthError {
  enum class Kind { InvalidCredentials, ServerError, ParseError, NetworkError };
  Kind kind;
  std::string detail;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// "Invalid credentials: ", "Server error: ", "Parse error: " or "Network error: " + detail.
std::string format_auth_error(const AuthError& error);

// The same result with the error as its text.
template <class T>
Result<T> auth_error_to_string(AuthResult<T> result) {
  if (!result) return fail(format_auth_error(result.error()));
  return std::move(*result);
}

}  // namespace kavo::accounts
