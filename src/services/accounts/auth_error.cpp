/*
 * Turns an AuthError into its shown text: a fixed prefix chosen by the kind, followed by the
 * detail.
 */
#include "services/accounts/auth_error.h"

namespace kavo::accounts {

std::string format_auth_error(const AuthError& error) {
  switch (error.kind) {
    case AuthError::Kind::InvalidCredentials:
      return "Invalid credentials: " + error.detail;
    case AuthError::Kind::ServerError:
      return "Server error: " + error.detail;
    case AuthError::Kind::ParseError:
      return "Parse error: " + error.detail;
    case AuthError::Kind::NetworkError:
      return "Network error: " + error.detail;
  }
  // Reached only for a kind outside the four named ones; the detail then stands without a prefix.
  return error.detail;
}

}  // namespace kavo::accounts
