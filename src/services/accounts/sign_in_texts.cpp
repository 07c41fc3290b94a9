// What the sign-in writes and reads: the argument check, the form, the user page, the two JSON
// answers of the launcher endpoints and the login result text.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "services/accounts/account_limits.h"
#include "services/accounts/secret_text.h"
#include "services/accounts/sign_in.h"

namespace kavo::accounts {
namespace {

// The user page carries the number as `var USER_ID = '4711';`.
constexpr std::string_view kUserNoMarker = "var USER_ID = '";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and "*-._"
// stay, a blank becomes "+", every other byte is percent-encoded in upper-case hex.
void append_form_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) ||
                   c == '*' || c == '-' || c == '.' || c == '_';
    if (literal) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

// A signed decimal integer: one optional sign, then one or more ASCII digits and nothing else.
std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the smallest int64 too.
  int64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    int64_t digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Answers of the website are read with the depth limit of all JSON from outside; the reader's
// message never quotes the body (it may hold a fragment of a pass).
AuthResult<Json> parse_answer(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed)
    return std::unexpected(AuthError{AuthError::Kind::ParseError, std::move(parsed.error())});
  return std::move(*parsed);
}

}  // namespace

bool credentials_acceptable(std::string_view username, std::string_view password) {
  const AccountLimits& limits = account_limits();
  std::string_view name = text::trim_white_space(username);
  std::string_view pass = text::trim_white_space(password);
  return !name.empty() && !pass.empty() && name.size() <= limits.max_user_name_bytes &&
         pass.size() <= limits.max_password_bytes;
}

std::string encode_sign_in_form(std::string_view username, std::string_view password) {
  // Room for the longest encoding up front: a growing text would leave copies of the
  // password behind in the buffers it gave up.
  std::string form;
  form.reserve(std::string_view("login=&pass=").size() + 3 * (username.size() + password.size()));
  form = "login=";
  append_form_encoded(form, username);
  form += "&pass=";
  append_form_encoded(form, password);
  return form;
}

std::optional<int64_t> extract_user_no(std::string_view page) {
  auto marker = page.find(kUserNoMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = page.substr(marker + kUserNoMarker.size());
  auto end = rest.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  return parse_signed_decimal(rest.substr(0, end));
}

Result<int64_t> require_user_no(std::optional<int64_t> user_no) {
  if (!user_no) return fail(std::string(kInvalidCredentials));
  return *user_no;
}

AuthResult<std::string> read_one_time_pass(std::string_view body) {
  auto answer = parse_answer(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto otp = answer->is_object() ? answer->find("otp") : answer->end();
  if (otp == answer->end() || !otp->is_string())
    return std::unexpected(AuthError{AuthError::Kind::ParseError, "Missing 'otp' field"});
  std::string pass = otp->get<std::string>();
  wipe(otp->get_ref<std::string&>());
  return pass;
}

AuthResult<std::string> read_character_count(std::string_view body) {
  auto answer = parse_answer(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->is_object()) {
    auto data = answer->find("data");
    if (data != answer->end() && data->is_object()) {
      auto count = data->find("char_cnt");
      if (count != data->end() && count->is_string()) return count->get<std::string>();
    }
  }
  return std::string("0");
}

std::string build_login_response(const LoginResponse& response) {
  Json fields = Json::object();
  fields["AuthKey"] = response.auth_key;
  fields["UserName"] = response.user_name;
  fields["UserNo"] = response.user_no;
  fields["CharacterCount"] = response.character_count;
  fields["Permission"] = response.permission;
  fields["Privilege"] = response.privilege;
  fields["Region"] = response.region;
  fields["Banned"] = response.banned;
  Json result = Json::object();
  result["Return"] = std::move(fields);
  result["Msg"] = "success";
  std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  wipe(result["Return"]["AuthKey"].get_ref<std::string&>());
  return text;
}

}  // namespace kavo::accounts
