/*
 * Runs the sign-in steps declared in sign_in.h with one HTTP client, so the cookies set by the
 * form post go with each following request. Each step turns its HTTP answer into a result, and
 * failure texts travel up unchanged. login stops at the first failure. Texts that may hold the
 * password or the one-time pass are wiped on every way out. Only after every step has succeeded
 * does login hand the client to keep_auth_session.
 */
#include "services/accounts/sign_in.h"

#include <utility>

#include "core/text.h"
#include "http/policy.h"
#include "kavolib/config.h"
#include "services/accounts/account_limits.h"
#include "services/accounts/auth_session.h"
#include "services/accounts/secret_text.h"

namespace kavo::accounts {
namespace {

// The body of a GET as text; a body that is not UTF-8 fails with the decoding text. The
// status is not looked at.
Result<std::string> fetch_utf8_body(const http::Client& client, const std::string& url) {
  auto response = http::http_get(client, url, account_limits().max_answer_bytes);
  if (!response) return fail(std::move(response.error()));
  if (auto bad = text::utf8_error(response->body)) {
    // The body is wiped before failing, since for the one-time-pass address it may hold the pass.
    wipe(response->body);
    return fail(std::move(*bad));
  }
  return std::move(response->body);
}

}  // namespace

Result<SignInAddresses> read_sign_in_addresses() {
  SignInAddresses addresses;
  // Each pair names a setting and the field it fills. The first missing setting ends the loop with
  // its failure, so the settings after it are not read.
  for (auto [key, slot] : {std::pair{"LOGIN_ACTION_URL", &addresses.login},
                           std::pair{"GET_USER_NO_URL", &addresses.user_no},
                           std::pair{"GET_ONE_TIME_PASS_URL", &addresses.one_time_pass},
                           std::pair{"GET_CHARACTER_COUNT_URL", &addresses.character_count}}) {
    auto value = kavolib::config::get_config_value(key);
    if (!value) return fail(std::move(value.error()));
    *slot = std::move(*value);
  }
  return addresses;
}

Status post_sign_in_form(const http::Client& client, const std::string& url,
                         std::string_view username, std::string_view password) {
  http::Request request{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = encode_sign_in_form(username, password),
      .max_body_bytes = account_limits().max_answer_bytes,
  };
  // The encoded form holds the password, and it is wiped on every way out, a failed fetch
  // included.
  WipeOnExit wipe_form(*request.body);
  // The answer's body is read whole and not used: the session cookie is what counts.
  auto response = http::fetch(client, request);
  if (!response) return fail(std::move(response.error()));
  wipe(response->body);
  // Only 401 and 403 mean wrong credentials. A 200 or a 500 goes on, and the user page then
  // decides.
  if (response->head.status == 401 || response->head.status == 403)
    return fail(std::string(kInvalidCredentials));
  return {};
}

Result<int64_t> fetch_user_no(const http::Client& client, const std::string& url) {
  auto page = http::http_get(client, url, account_limits().max_answer_bytes);
  if (!page) return fail(std::move(page.error()));
  // Unlike the two launcher endpoints, this page's status is checked. A non-2xx reads as wrong
  // credentials, as does a page without the USER_ID marker, through require_user_no.
  if (!http::is_success(page->status)) return fail(std::string(kInvalidCredentials));
  if (auto bad = text::utf8_error(page->body)) return fail(std::move(*bad));
  return require_user_no(extract_user_no(page->body));
}

Result<std::string> fetch_one_time_pass(const http::Client& client, const std::string& url) {
  auto body = fetch_utf8_body(client, url);
  if (!body) return fail(std::move(body.error()));
  // The body holds the pass; it is wiped once read_one_time_pass has copied the pass out.
  WipeOnExit wipe_body(*body);
  return auth_error_to_string(read_one_time_pass(*body));
}

Result<std::string> fetch_character_count(const http::Client& client, const std::string& url) {
  auto body = fetch_utf8_body(client, url);
  if (!body) return fail(std::move(body.error()));
  // An answer without the count is no failure; read_character_count then gives "0".
  return auth_error_to_string(read_character_count(*body));
}

Result<std::string> login(std::string_view username, std::string_view password) {
  auto client = http::build_http_client();
  if (!client) return fail(std::move(client.error()));
  auto addresses = read_sign_in_addresses();
  if (!addresses) return fail(std::move(addresses.error()));
  // The client and the addresses come first, so a missing setting is reported even for empty
  // credentials.
  if (!credentials_acceptable(username, password)) return fail(std::string(kEmptyCredentials));

  if (auto posted = post_sign_in_form(*client, addresses->login, username, password); !posted)
    return fail(std::move(posted.error()));
  auto user_no = fetch_user_no(*client, addresses->user_no);
  if (!user_no) return fail(std::move(user_no.error()));
  auto auth_key = fetch_one_time_pass(*client, addresses->one_time_pass);
  if (!auth_key) return fail(std::move(auth_key.error()));
  // Covers every later exit, a failed character count included; after the move into response it
  // wipes what is left.
  WipeOnExit wipe_key(*auth_key);
  auto character_count = fetch_character_count(*client, addresses->character_count);
  if (!character_count) return fail(std::move(character_count.error()));

  LoginResponse response{
      .auth_key = std::move(*auth_key),
      .user_name = std::string(username),
      .user_no = *user_no,
      .character_count = std::move(*character_count),
  };
  // response.auth_key now holds the pass; it is wiped after build_login_response has written it
  // into the answer.
  WipeOnExit wipe_response_key(response.auth_key);
  std::string answer = build_login_response(response);
  // The client is kept only here, after every request has succeeded and the answer is built.
  keep_auth_session(std::move(*client));
  return answer;
}

}  // namespace kavo::accounts
