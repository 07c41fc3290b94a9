/*
 * Checks a new account's login, e-mail and password and posts them as a JSON object to the
 * REGISTER_ACTION_URL setting. A 2xx status answers the website's body text. The e-mail rule is
 * email_acceptable, which relies on has_empty_domain_label for the check of each label. The
 * password's copies in the JSON fields and in the request body are wiped before the function
 * returns.
 */
#include "services/accounts/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "http/policy.h"
#include "kavolib/config.h"
#include "services/accounts/account_limits.h"
#include "services/accounts/secret_text.h"

namespace kavo::accounts {

bool has_empty_domain_label(std::string_view text) {
  // Each pass looks at the part before the next "." and then drops it with its dot. For "a..b" the
  // second part is empty, giving true. For "a.b" the last part "b" has no dot after it, giving
  // false. An empty text gives true at once.
  for (;;) {
    auto dot = text.find('.');
    if (text.substr(0, dot).empty()) return true;
    if (dot == std::string_view::npos) return false;
    text.remove_prefix(dot + 1);
  }
}

bool email_acceptable(std::string_view email) {
  std::string_view address = text::trim_white_space(email);
  if (address.empty() || std::ranges::count(address, '@') != 1) return false;
  auto at = address.find('@');
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  return !local.empty() && domain.find('.') != std::string_view::npos && !domain.starts_with('.') &&
         !domain.ends_with('.') && !has_empty_domain_label(domain);
}

Result<std::string> register_new_account(std::string_view login, std::string_view email,
                                         std::string_view password) {
  // The client and the setting are fetched before the fields are checked, so a missing setting is
  // reported even when every field is empty.
  auto client = http::build_http_client();
  if (!client) return fail(std::move(client.error()));
  auto url = kavolib::config::get_config_value("REGISTER_ACTION_URL");
  if (!url) return fail(std::move(url.error()));
  if (login.empty() || email.empty() || password.empty() || !email_acceptable(email))
    return fail(std::string(kMissingRegistrationFields));

  Json fields = Json::object();
  fields["login"] = login;
  fields["email"] = email;
  fields["password"] = password;
  http::Request request{
      .method = "POST",
      .url = std::move(*url),
      .headers = {{"Content-Type", "application/json"}},
      .body = fields.dump(),
      .max_body_bytes = account_limits().max_answer_bytes,
  };
  // The dumped body already holds the password, so the copy left in the JSON object is wiped as
  // soon as the request is built.
  wipe(fields["password"].get_ref<std::string&>());
  WipeOnExit wipe_body(*request.body);
  auto response = http::fetch(*client, request);
  if (!response) return fail(std::move(response.error()));
  if (auto bad = text::utf8_error(response->body)) return fail(std::move(*bad));
  if (http::is_success(response->head.status)) return std::move(response->body);
  // A failure with no text would reach the page as no reason at all.
  if (response->body.empty())
    return fail(fmt::format("Registration failed (HTTP {})", response->head.status));
  // Non-empty failure text is quoted, cut to max_quoted_body_chars.
  return fail(text::shortened(response->body, account_limits().max_quoted_body_chars));
}

}  // namespace kavo::accounts
