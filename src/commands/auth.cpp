/*
 * Command handlers for sign-in, registration, token exchange, logout, auth info and saved
 * credentials. Each handler decodes its arguments with Args in a fixed order and returns the first
 * failure. Secret arguments are read with take_secret, which passes the string held inside the
 * call's own args to accounts::wipe after decoding, and the decoded copy is held by a WipeOnExit
 * guard. Blocking account calls run through runtime::on_blocking_pool and are co_awaited, and
 * text_answer or null_answer turns their results into answers.
 */
#include "commands/auth.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/context.h"
#include "core/log.h"
#include "services/accounts/auth_info.h"
#include "services/accounts/auth_session.h"
#include "services/accounts/registration.h"
#include "services/accounts/saved_credentials.h"
#include "services/accounts/secret_text.h"
#include "services/accounts/sign_in.h"
#include "services/accounts/token_exchange.h"

namespace kavo::commands {
namespace {

using accounts::WipeOnExit;

// The call's own copy of a secret argument, once it is decoded.
void wipe_argument(Json& args, std::string_view key) {
  // If the arguments are not an object, or the key is absent or not a text, nothing is wiped.
  if (!args.is_object()) return;
  auto it = args.find(key);
  // get_ref gives the string stored inside args itself, so the wipe reaches the JSON's own copy
  // rather than a fresh one.
  if (it != args.end() && it->is_string()) accounts::wipe(it->get_ref<std::string&>());
}

// A secret argument: decoded, then wiped from the arguments.
Result<std::string> take_secret(Args& decoded, Json& args, std::string_view key) {
  // Decoding has to come first because secret_text copies the text out of args, and wiping first
  // would decode the wiped value. The wipe runs whether or not decoding succeeded.
  auto value = decoded.secret_text(key);
  wipe_argument(args, key);
  return value;
}

Answer text_answer(Result<std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return Json(std::move(*result));
}

// A successful Status becomes a JSON null answer.
Answer null_answer(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

}  // namespace

// args is taken by value so that the handler owns a copy that take_secret can wipe. decoded refers
// to it, and both live in the coroutine frame.
runtime::Task<Answer> login(Json args, CommandContext&) {
  Args decoded("login", args);
  auto username = decoded.text("username");
  // username is checked before the password is read, so a bad username ends the call before
  // take_secret runs.
  if (!username) co_return fail(username.error());
  auto password = take_secret(decoded, args, "password");
  if (!password) co_return fail(password.error());
  WipeOnExit wipe_password(*password);
  // The lambda captures the frame's locals by reference, and they stay alive across the co_await
  // below.
  auto sign_in = [&] { return accounts::login(*username, *password); };
  co_return text_answer(co_await runtime::on_blocking_pool(sign_in));
}

runtime::Task<Answer> register_new_account(Json args, CommandContext&) {
  Args decoded("register_new_account", args);
  auto login_name = decoded.text("login");
  if (!login_name) co_return fail(login_name.error());
  auto email = decoded.text("email");
  if (!email) co_return fail(email.error());
  auto password = take_secret(decoded, args, "password");
  if (!password) co_return fail(password.error());
  WipeOnExit wipe_password(*password);
  auto registration = [&] {
    return accounts::register_new_account(*login_name, *email, *password);
  };
  co_return text_answer(co_await runtime::on_blocking_pool(registration));
}

runtime::Task<Answer> exchange_oauth_token(Json args, CommandContext&) {
  Args decoded("exchange_oauth_token", args);
  auto token = take_secret(decoded, args, "token");
  if (!token) co_return fail(token.error());
  WipeOnExit wipe_token(*token);
  auto exchange = [&] { return accounts::exchange_oauth_token(*token); };
  co_return text_answer(co_await runtime::on_blocking_pool(exchange));
}

runtime::Task<Answer> handle_logout(Json, CommandContext&) {
  // One lock after the other, never both at once.
  accounts::reset_auth_info();
  accounts::forget_auth_session();
  co_return Json(nullptr);
}

// args is const and this handler is not a coroutine, so authKey is read with secret_text but no
// copy in args is wiped.
Answer set_auth_info(const Json& args, CommandContext&) {
  Args decoded("set_auth_info", args);
  auto auth_key = decoded.secret_text("authKey");
  if (!auth_key) return fail(auth_key.error());
  auto user_name = decoded.text("userName");
  if (!user_name) return fail(user_name.error());
  auto user_no = decoded.i32("userNo");
  if (!user_no) return fail(user_no.error());
  auto character_count = decoded.text("characterCount");
  if (!character_count) return fail(character_count.error());

  // Each field is logged on its own line, and the auth key is logged only as a placeholder.
  log::info(kAuthLogTarget, "Auth info set from frontend:");
  log::info(kAuthLogTarget, "User Name: {}", *user_name);
  log::info(kAuthLogTarget, "User No: {}", *user_no);
  log::info(kAuthLogTarget, "Character Count: {}", *character_count);
  log::info(kAuthLogTarget, "Auth Key: [REDACTED]");
  // All four decoded values are moved or copied into one AuthInfo, stored only after every key has
  // decoded.
  accounts::set_auth_info(accounts::AuthInfo{
      .auth_key = std::move(*auth_key),
      .user_name = std::move(*user_name),
      .user_no = *user_no,
      .character_count = std::move(*character_count),
  });
  return Json(nullptr);
}

Answer has_auth_session(const Json&, CommandContext&) {
  return Json(accounts::has_auth_session());
}

runtime::Task<Answer> store_saved_credentials(Json args, CommandContext&) {
  Args decoded("store_saved_credentials", args);
  // userNo is decoded as a text here, while set_auth_info reads its own userNo as an i32.
  auto user_no = decoded.text("userNo");
  if (!user_no) co_return fail(user_no.error());
  auto user_name = decoded.text("userName");
  if (!user_name) co_return fail(user_name.error());
  auto password = take_secret(decoded, args, "password");
  if (!password) co_return fail(password.error());
  // The password is moved into credentials; from here on the copy that matters is
  // credentials.password.
  accounts::StoredCredentials credentials{.user_name = std::move(*user_name),
                                          .password = std::move(*password)};
  WipeOnExit wipe_password(credentials.password);
  // The moved-from string is wiped as well, since a move leaves its contents unspecified.
  WipeOnExit wipe_moved(*password);
  auto store = [&] { return accounts::store_saved_credentials(*user_no, credentials); };
  co_return null_answer(co_await runtime::on_blocking_pool(store));
}

runtime::Task<Answer> read_saved_credentials(Json args, CommandContext&) {
  auto user_no = Args("read_saved_credentials", args).text("userNo");
  if (!user_no) co_return fail(user_no.error());
  auto read = [&] { return accounts::read_saved_credentials(*user_no); };
  // The result distinguishes a failure, no saved entry, and a saved entry.
  auto saved = co_await runtime::on_blocking_pool(read);
  if (!saved) co_return fail(saved.error());
  // When nothing is saved for this user, the page gets null rather than a failure.
  if (!*saved) co_return Json(nullptr);
  WipeOnExit wipe_password((*saved)->password);
  Json answer = Json::object();
  answer["u"] = std::move((*saved)->user_name);
  // The password is copied into the answer rather than moved, so the local copy stays for
  // wipe_password to clear when the handler ends.
  answer["p"] = (*saved)->password;
  co_return answer;
}

runtime::Task<Answer> delete_saved_credentials(Json args, CommandContext&) {
  auto user_no = Args("delete_saved_credentials", args).text("userNo");
  if (!user_no) co_return fail(user_no.error());
  // The removal runs on the blocking pool, and its Status becomes a null answer or a failure.
  auto remove = [&] { return accounts::delete_saved_credentials(*user_no); };
  co_return null_answer(co_await runtime::on_blocking_pool(remove));
}

}  // namespace kavo::commands
