/*
 * Posts the one-time token as JSON to the exchange address, using a client built for that use. The
 * answer body is gathered through a BodySink whose on_head flag tells a failure to send from a
 * failure to read. The token copies in the fields and the body, and the gathered answer, are wiped
 * on every way out. A 2xx answers the decoded text; any other status fails with the status and a
 * shortened quote of the body.
 */
#include "services/accounts/token_exchange.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "core/text.h"
#include "http/policy.h"
#include "kavo/service_profile.h"
#include "services/accounts/account_limits.h"
#include "services/accounts/secret_text.h"

namespace kavo::accounts {
namespace {

constexpr std::string_view kLogTarget = log::targets::kAuth;

}  // namespace

std::string token_exchange_url() {
  return fmt::format("https://{}{}", profile::kGameSite, kTokenExchangePath);
}

Result<std::string> exchange_oauth_token(std::string_view token) {
  log::info(kLogTarget, "Exchanging OAuth token with website");
  auto client = http::build_client_for(http::ClientUse::TokenExchange);
  if (!client) return fail("Failed to create HTTP client: " + client.error());

  Json fields = Json::object();
  fields["token"] = token;
  http::Request request{
      .method = "POST",
      .url = token_exchange_url(),
      .headers = {{"Content-Type", "application/json"}},
      .body = fields.dump(),
      .max_body_bytes = account_limits().max_answer_bytes,
  };
  // The dumped body already holds the token, so the copy in the JSON object is wiped at once.
  wipe(fields["token"].get_ref<std::string&>());
  WipeOnExit wipe_body(*request.body);

  // A failure before the answer's head is a failure to send; after it, a failure to read.
  http::Response response;
  // The gathered body may hold the account's sign-in data; it is wiped on return, and what is
  // answered is body_text's decoded copy.
  WipeOnExit wipe_answer(response.body);
  bool answered = false;
  http::BodySink sink{
      .on_head = [&](const http::ResponseHead&) { return answered = true; },
      .on_data = [&](std::string_view chunk) -> Status {
        response.body.append(chunk);
        return {};
      },
  };
  auto head = http::send(*client, request, sink);
  if (!head) {
    // Once a head arrived, the read failure's text is passed on as it is; before that, it gets the
    // request-failure prefix.
    if (answered) return fail(std::move(head.error()));
    return fail("OAuth exchange request failed: " + head.error());
  }
  response.head = std::move(*head);
  std::string text = http::body_text(response);
  log::info(kLogTarget, "OAuth exchange response status: {}", response.head.status);
  if (http::is_success(response.head.status)) return text;
  return fail(fmt::format("OAuth exchange failed ({}): {}", response.head.status,
                          text::shortened(text, account_limits().max_quoted_body_chars)));
}

}  // namespace kavo::accounts
