#pragma once

// Sign-in with a website account, the way a browser does it: post the sign-in form, then, with
// the same client and so with the session cookies the website set, read the user page that
// carries the account's number and the two launcher endpoints for a one-time pass (the game
// client's session ticket) and the character count. The functions below are the steps, in
// the order the sign-in runs them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/client.h"
#include "services/accounts/auth_error.h"

namespace kavo::accounts {

inline constexpr std::string_view kInvalidCredentials = "INVALID_CREDENTIALS";
inline constexpr std::string_view kEmptyCredentials = "Username and password cannot be empty";

// What a successful sign-in answers; build_login_response writes it as the login result text.
struct LoginResponse {
  std::string auth_key;   // the one-time pass
  std::string user_name;  // as given, not trimmed
  int64_t user_no = 0;
  std::string character_count;
  int64_t permission = 0;
  int64_t privilege = 0;
  std::string region = "QX";
  bool banned = false;
};

// The whole sign-in. Blocks for its four requests: run it on the blocking pool. On success the
// client is kept as AUTH_SESSION and the answer is the login result JSON text; on failure
// nothing is kept and the answer is the first failure's text.
Result<std::string> login(std::string_view username, std::string_view password);

// The four addresses of the built-in settings, read in this order.
struct SignInAddresses {
  std::string login;
  std::string user_no;
  std::string one_time_pass;
  std::string character_count;
};
Result<SignInAddresses> read_sign_in_addresses();

// False when the trimmed user name or password is empty or longer than its byte limit.
bool credentials_acceptable(std::string_view username, std::string_view password);

// "login=…&pass=…", form-encoded as a browser does (a blank becomes "+").
std::string encode_sign_in_form(std::string_view username, std::string_view password);

// Posts the form; 401 and 403 are "INVALID_CREDENTIALS", any other status goes on.
Status post_sign_in_form(const http::Client& client, const std::string& url,
                         std::string_view username, std::string_view password);

// The user number from the user page.
Result<int64_t> fetch_user_no(const http::Client& client, const std::string& url);
std::optional<int64_t> extract_user_no(std::string_view page);
Result<int64_t> require_user_no(std::optional<int64_t> user_no);

// The `otp` text of the one-time-pass answer (its status is not looked at).
Result<std::string> fetch_one_time_pass(const http::Client& client, const std::string& url);
AuthResult<std::string> read_one_time_pass(std::string_view body);

// `char_cnt` inside `data` of the character-count answer, or "0".
Result<std::string> fetch_character_count(const http::Client& client, const std::string& url);
AuthResult<std::string> read_character_count(std::string_view body);

// The compact JSON text {"Return":{eight keys in order},"Msg":"success"}.
std::string build_login_response(const LoginResponse& response);

}  // namespace kavo::accounts
