#pragma once

// The token exchange: the one-time token that the website hands over through a
// "kavoquellmoor://auth?token=…" link is traded for the account's sign-in data, which the
// website answers as a JSON text. The launcher passes that text on unchanged and keeps nothing.

#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::accounts {

// The exchange address: https, the website's host (that of the sign-in addresses), this path.
inline constexpr std::string_view kTokenExchangePath = "/api/auth/launcher-oauth/exchange";
std::string token_exchange_url();

// Blocks for its request: run it on the blocking pool. Answers the body of a 2xx answer,
// decoded by the character set its Content-Type names.
Result<std::string> exchange_oauth_token(std::string_view token);

}  // namespace kavo::accounts
