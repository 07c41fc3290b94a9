// Sign-in, token exchange and registration through the headless runner, against a local
// stand-in for the website that records what it receives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "http/trusted_host.h"
#include "integration/accounts_website.h"
#include "kavo/service_profile.h"
#include "support/process.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

// Drives the login, has_auth_session, handle_logout, exchange_oauth_token and register_new_account
// commands of a HeadlessRunner against an AccountsWebsite, then checks both the runner's answers
// and the exact requests the website recorded. Each TEST_F gets a fresh fixture, so it gets a
// fresh site and a runner that starts on first use. Table cases swap the site's script while one
// runner keeps running. Answers are compared as ok(...) or err(...) values, and take_seen clears
// the record so each check sees only the traffic of the step just made.
const std::string kSite = std::string(profile::kGameSite);
const std::string kExchangeUrl = "https://" + kSite + "/api/auth/launcher-oauth/exchange";

// The login result text for an account of the website.
std::string login_result(const std::string& key, const std::string& name, long long user_no,
                         const std::string& count = "3|2801,3,2802,1") {
  // The login command's ok value is compared as this serialised text, so field order and types
  // must match the runner's answer exactly. Cases whose character-count body is a number or
  // missing pass "0" as the count.
  Json fields = Json::object();
  fields["AuthKey"] = key;
  fields["UserName"] = name;
  fields["UserNo"] = user_no;
  fields["CharacterCount"] = count;
  fields["Permission"] = 0;
  fields["Privilege"] = 0;
  fields["Region"] = "QX";
  fields["Banned"] = false;
  Json result = Json::object();
  result["Return"] = fields;
  result["Msg"] = "success";
  return result.dump();
}

// Arguments of the login command; the argument-error test below shows that both keys are required.
Json credentials(const std::string& user, const std::string& password) {
  return Json{{"username", user}, {"password", password}};
}

class AccountsTest : public ::testing::Test {
 protected:
  // Started on first use with the args of that first call, and later args are ignored. A test that
  // needs build settings must therefore call runner(args) before anything else. server_port points
  // the runner at this fixture's site.
  HeadlessRunner& runner(std::vector<std::string> args = {}) {
    if (!runner_)
      runner_ = std::make_unique<HeadlessRunner>(
          RunnerOptions{.args = std::move(args), .server_port = site_.port()});
    return *runner_;
  }

  Json login(const std::string& user, const std::string& password) {
    return outcome(runner().call("login", credentials(user, password)));
  }

  // The requests that reached the website since the last look.
  std::vector<SeenRequest> take_seen() {
    // Copies, then clears, so the next call returns only later requests.
    auto seen = site_.seen();
    site_.forget_seen();
    return seen;
  }

  // Declared before runner_, so members are destroyed in reverse order and the runner is torn down
  // while the site is still up.
  AccountsWebsite site_;
  std::unique_ptr<HeadlessRunner> runner_;
};

TEST_F(AccountsTest, SignInPostsTheFormAndCarriesTheSessionCookieOnEveryStep) {
  // A new fixture starts with no session.
  EXPECT_EQ(outcome(runner().call("has_auth_session")), ok(false));
  EXPECT_EQ(login("bob", "hunter2"), ok(login_result("OTP-bob", "bob", 4711)));
  EXPECT_EQ(outcome(runner().call("has_auth_session")), ok(true));

  // The form's answer redirects to the user page, which is followed as a browser would; then
  // the user page is read for the sign-in's own step.
  const std::string cookie = "SID=" + site_.session_of("bob");
  // Five requests: the form POST, the followed redirect to /launcher, the user page read again,
  // then the two launcher endpoints.
  auto seen = take_seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/login");
  EXPECT_EQ(seen[0].body, "login=bob&pass=hunter2");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form goes out with no cookie; only the SID that the site sets in its answer is sent
  // afterwards.
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  const std::vector<std::string> paths = {"/login", "/launcher", "/launcher",
                                          "/rest/v1/launcherApi/GetOneTimePass",
                                          "/rest/v1/launcherApi/GetCharacterCount"};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(seen[i].path, paths[i]);
    EXPECT_EQ(seen[i].host, kSite);
    EXPECT_EQ(seen[i].header("User-Agent"), "Kavo Game Launcher");
    // Only the form POST is exempt from the GET and cookie checks; every later step must carry
    // bob's SID.
    if (i > 0) {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].header("Cookie"), cookie);
    }
  }

  // Every sign-in starts with an empty cookie store.
  EXPECT_EQ(login("alice", "wonder"), ok(login_result("OTP-alice", "alice", 815)));
  seen = take_seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  // Index 1 is the followed redirect, the first request that can carry the new SID, and it must be
  // alice's, not bob's.
  EXPECT_EQ(seen[1].header("Cookie"), "SID=" + site_.session_of("alice"));

  // A failed sign-in keeps the last session; sign-out forgets it, twice over.
  EXPECT_EQ(login("bob", "wrong"), err("INVALID_CREDENTIALS"));
  // The wrong password got a 401 without a cookie, so alice's session from the sign-in before is
  // still held.
  EXPECT_EQ(outcome(runner().call("has_auth_session")), ok(true));
  EXPECT_EQ(outcome(runner().call("handle_logout")), ok(nullptr));
  // Signing out with no session left is still ok(nullptr).
  EXPECT_EQ(outcome(runner().call("handle_logout")), ok(nullptr));
  EXPECT_EQ(outcome(runner().call("has_auth_session")), ok(false));
}

TEST_F(AccountsTest, SignInAnswersByStatusAndPage) {
  struct Case {
    std::string name;
    SiteScript script;
    std::string user = "bob";
    Json want;
  };
  auto page = [](const std::string& value) {
    return "<html>var USER_ID = '" + value + "';</html>";
  };
  const std::string otp = "OTP-bob";
  // Outcomes to note: only 403 on the form refuses. The first USER_ID marker wins. A value of 2^32
  // (4294967296) is kept whole. A blank before the digits, a missing closing apostrophe or an
  // empty value refuses. An OTP status of 500 is still read. A numeric or missing character count
  // yields "0". The default user page gives bob's number 4711, and " bob " is a separate account
  // with 4712.
  const std::vector<Case> cases = {
      {"403 on the form", {.login_status = 403}, "bob", err("INVALID_CREDENTIALS")},
      // Every other status of the form goes on: the cookie it set is what counts.
      {"404 on the form", {.login_status = 404}, "bob", ok(login_result(otp, "bob", 4711))},
      {"500 on the form", {.login_status = 500}, "bob", ok(login_result(otp, "bob", 4711))},
      {"200 on the form", {.login_status = 200}, "bob", ok(login_result(otp, "bob", 4711))},
      {"no cookie set", {.login_sets_cookie = false}, "bob", err("INVALID_CREDENTIALS")},
      {"names keep their blanks", {}, " bob ", ok(login_result("OTP- bob ", " bob ", 4712))},
      {"negative number", {.user_page = page("-42")}, "bob", ok(login_result(otp, "bob", -42))},
      {"zero", {.user_page = page("0")}, "bob", ok(login_result(otp, "bob", 0))},
      {"two markers",
       {.user_page = page("12") + page("34")},
       "bob",
       ok(login_result(otp, "bob", 12))},
      {"number beyond i32",
       {.user_page = page("4294967296")},
       "bob",
       ok(login_result(otp, "bob", 4294967296LL))},
      {"blank before the number", {.user_page = page(" 42")}, "bob", err("INVALID_CREDENTIALS")},
      {"no closing apostrophe",
       {.user_page = "var USER_ID = '42"},
       "bob",
       err("INVALID_CREDENTIALS")},
      {"empty number", {.user_page = page("")}, "bob", err("INVALID_CREDENTIALS")},
      {"user page 404", {.user_page_status = 404}, "bob", err("INVALID_CREDENTIALS")},
      // The status comes first: a failing page is not decoded.
      {"user page 500 not UTF-8",
       {.user_page = "\xff", .user_page_status = 500},
       "bob",
       err("INVALID_CREDENTIALS")},
      {"user page not UTF-8",
       {.user_page = "caf\xe9 var USER_ID = '1';"},
       "bob",
       err("invalid utf-8 sequence of 1 bytes from index 3")},
      {"one-time pass with status 500",
       {.otp_status = 500},
       "bob",
       ok(login_result(otp, "bob", 4711))},
      {"one-time pass as a number",
       {.otp_body = R"({"otp":5})"},
       "bob",
       err("Parse error: Missing 'otp' field")},
      {"one-time pass not UTF-8",
       {.otp_body = "{\"otp\":\"\xc3\"}"},
       "bob",
       err("invalid utf-8 sequence of 1 bytes from index 8")},
      {"character count as a number",
       {.character_count_body = R"({"data":{"char_cnt":3}})"},
       "bob",
       ok(login_result(otp, "bob", 4711, "0"))},
      {"character count missing",
       {.character_count_body = "{}"},
       "bob",
       ok(login_result(otp, "bob", 4711, "0"))},
  };
  // Each case replaces the whole script, so fields that a case leaves out fall back to their
  // defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.script(c.script);
    EXPECT_EQ(login(c.user, "hunter2"), c.want);
  }

  // Only the prefix is fixed; the parser's detail after it is not asserted.
  site_.script({.otp_body = "<html>busy</html>"});
  Json not_json = login("bob", "hunter2");
  ASSERT_TRUE(not_json.contains("err")) << not_json;
  EXPECT_TRUE(not_json["err"].get<std::string>().starts_with("Parse error: ")) << not_json;
  site_.script({.character_count_body = "not json"});
  not_json = login("bob", "hunter2");
  ASSERT_TRUE(not_json.contains("err")) << not_json;
  EXPECT_TRUE(not_json["err"].get<std::string>().starts_with("Parse error: ")) << not_json;
}

TEST_F(AccountsTest, ArgumentsThatFailTheCheckSendNothing) {
  const std::string empty = "Username and password cannot be empty";
  // Empty, blank-only and over-long values all get the same message. 101 bytes of name and 257 of
  // password are each one past the limits.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "hunter2"},
      {"bob", ""},
      {" \t", "hunter2"},
      {"bob", "\xE3\x80\x80"},
      {std::string(101, 'b'), "hunter2"},
      {"bob", std::string(257, 'p')},
  };
  for (const auto& [user, password] : refused) {
    // Traced by size, since several names are blank or long.
    SCOPED_TRACE(user.size());
    EXPECT_EQ(login(user, password), err(empty));
  }
  // The site recorded no request, so the check runs before anything is sent.
  EXPECT_TRUE(take_seen().empty());

  // A missing or mistyped key is refused by argument parsing with its own message, and the
  // password value itself does not appear in it.
  EXPECT_EQ(outcome(runner().call("login", Json{{"username", "bob"}})),
            err("invalid args `password` for command `login`: command login missing required "
                "key password"));
  // A secret of the wrong kind is not repeated in the answer.
  EXPECT_EQ(outcome(runner().call("login", Json{{"username", "bob"}, {"password", 12345}})),
            err("invalid args `password` for command `login`: invalid type: integer, expected "
                "a string"));
  EXPECT_TRUE(take_seen().empty());

  // The limits are inclusive: 100 bytes of name and 256 of password reach the website.
  EXPECT_EQ(login(std::string(100, 'b'), std::string(256, 'p')), err("INVALID_CREDENTIALS"));
  // One request only: the unknown account gets a 401 without a cookie, so sign-in stops after the
  // form.
  EXPECT_EQ(take_seen().size(), 1u);
}

TEST_F(AccountsTest, RedirectsLeaveNeitherHttpsNorTheTrustedHostsNorCarryTheForm) {
  const std::string outside = "https://sign-in.attacker.example/steal";
  const std::string plain = "http://" + kSite + "/launcher";
  const std::string other_origin = "https://" + std::string(profile::kDownloadHost) + "/login";
  struct Case {
    std::string name;
    SiteScript script;
    Json want;
  };
  // Every redirect of the form's answer is refused. 307 and 308 would resend the POST body, and
  // the other origin, though trusted, still receives nothing.
  const std::vector<Case> cases = {
      {"to an outside host", {.login_location = outside}, err(http::validate_url(outside).error())},
      {"to http", {.login_location = plain}, err("URL must use HTTPS, got: http://")},
      {"307 to another trusted origin",
       {.login_location = other_origin, .login_redirect_status = 307},
       err("error sending request for url (" + other_origin + ")")},
      {"308 to another trusted origin",
       {.login_location = other_origin, .login_redirect_status = 308},
       err("error sending request for url (" + other_origin + ")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.script(c.script);
    EXPECT_EQ(login("bob", "hunter2"), c.want);
    auto seen = take_seen();
    // Only the form reaches the site; no redirect target is requested.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/login");
  }
  // None of the refused redirects leaves a session behind.
  EXPECT_EQ(outcome(runner().call("has_auth_session")), ok(false));
}

TEST_F(AccountsTest, OverlappingSignInsEachCarryOnlyTheirOwnCookie) {
  // Each sign-in's user page waits until both forms are posted, so the two truly overlap.
  site_.script({.hold_user_page_for_posts = 2});
  // Sent as raw lines with ids, so the answers are matched by id rather than by order of arrival.
  runner().send_line(R"({"id":"b","cmd":"login","args":{"username":"bob","password":"hunter2"}})");
  runner().send_line(R"({"id":"a","cmd":"login","args":{"username":"alice","password":"wonder"}})");
  auto answer_of = [&](const char* id) {
    return outcome(runner().wait_for([&](const Json& line) { return line.value("id", "") == id; }));
  };
  EXPECT_EQ(answer_of("b"), ok(login_result("OTP-bob", "bob", 4711)));
  EXPECT_EQ(answer_of("a"), ok(login_result("OTP-alice", "alice", 815)));

  const std::string bob = "SID=" + site_.session_of("bob");
  const std::string alice = "SID=" + site_.session_of("alice");
  int with_bob = 0;
  int with_alice = 0;
  for (const SeenRequest& seen : take_seen()) {
    if (seen.method == "POST") {
      EXPECT_EQ(seen.header("Cookie"), std::nullopt);
      continue;
    }
    std::string cookie = seen.header("Cookie").value_or("");
    // A bool adds 0 or 1, counting the requests that carry each account's cookie.
    with_bob += cookie == bob;
    with_alice += cookie == alice;
  }
  // The redirect after the form, the user page and the two launcher endpoints.
  EXPECT_EQ(with_bob, 4);
  EXPECT_EQ(with_alice, 4);
}

TEST_F(AccountsTest, TokenExchangeSendsOnlyTheTokenAndAnswersTheBodyUnchanged) {
  // A sign-in first, so that a cookie of the website exists in this process.
  ASSERT_EQ(login("bob", "hunter2"), ok(login_result("OTP-bob", "bob", 4711)));
  // Drops the sign-in's requests so that only the exchange is seen.
  take_seen();

  const SiteScript good;
  // The quote and backslash in the token must come out JSON-escaped in the body.
  EXPECT_EQ(outcome(runner().call("exchange_oauth_token", {{"token", "t-\"q\\1"}})),
            ok(good.exchange_body));
  auto seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].host, kSite);
  EXPECT_EQ(seen[0].path, "/api/auth/launcher-oauth/exchange");
  EXPECT_EQ(seen[0].body, R"({"token":"t-\"q\\1"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // No User-Agent and no cookie are sent, even though the sign-in left a session cookie in this
  // runner.
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);

  struct Case {
    std::string name;
    SiteScript script;
    std::string token;
    Json want;
  };
  // 150 two-byte letters, then 100 ASCII ones.
  std::string long_body;
  for (int i = 0; i < 150; ++i) long_body += "é";
  long_body += std::string(100, 'a');
  // Long body: 150 'é' take 300 bytes and 100 'a' take 100, 250 characters in all. The failure
  // text keeps 200 characters, which is 150 + 50 = 350 bytes, then adds "…". A body of exactly 200
  // characters is quoted whole with no mark. A 2xx answer is passed on as is, even empty or not
  // JSON. The literal is split after \xff because a hex escape would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"refused",
       {.exchange_status = 401, .exchange_body = R"({"error":"x"})"},
       "t",
       err(R"(OAuth exchange failed (401): {"error":"x"})")},
      // A failure text quotes at most 200 characters of the body, cut between characters.
      {"refused with a long body",
       {.exchange_status = 401, .exchange_body = long_body},
       "t",
       err("OAuth exchange failed (401): " + long_body.substr(0, 2 * 150 + 50) + "…")},
      {"refused with a body of 200 characters",
       {.exchange_status = 403, .exchange_body = long_body.substr(0, 2 * 150 + 50)},
       "t",
       err("OAuth exchange failed (403): " + long_body.substr(0, 2 * 150 + 50))},
      {"server error without a body",
       {.exchange_status = 500, .exchange_body = ""},
       "t",
       err("OAuth exchange failed (500): ")},
      {"empty answer", {.exchange_body = ""}, "t", ok("")},
      {"not JSON is passed on", {.exchange_body = "<html>"}, "t", ok("<html>")},
      {"empty token is sent", {}, "", ok(good.exchange_body)},
      {"ISO-8859-1",
       {.exchange_body = "caf\xe9", .exchange_content_type = "text/plain; charset=ISO-8859-1"},
       "t",
       ok("caf\xc3\xa9")},
      {"not UTF-8 without a charset",
       {.exchange_body = "a\xff"
                         "b",
        .exchange_content_type = "application/json"},
       "t",
       ok("a\xef\xbf\xbd"
          "b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.script(c.script);
    EXPECT_EQ(outcome(runner().call("exchange_oauth_token", {{"token", c.token}})), c.want);
    seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    // Every token, the empty one included, is sent as the JSON dump of {"token": ...}.
    EXPECT_EQ(seen[0].body, Json({{"token", c.token}}).dump());
  }
  // A non-string token is refused by argument parsing.
  EXPECT_EQ(outcome(runner().call("exchange_oauth_token", {{"token", true}})),
            err("invalid args `token` for command `exchange_oauth_token`: invalid type: boolean, "
                "expected a string"));
}

TEST(TokenExchangeUnreachable, AFailureToSendHasItsPrefix) {
  // A port of 127.0.0.1 that was free a moment ago; nothing listens there now.
  HeadlessRunner runner(RunnerOptions{.server_port = 1});
  // Unlike the status failures above, a send failure gets the prefix "OAuth exchange request
  // failed: ", and the URL named is the exchange address on the site's host.
  EXPECT_EQ(
      outcome(runner.call("exchange_oauth_token", {{"token", "t"}})),
      err("OAuth exchange request failed: error sending request for url (" + kExchangeUrl + ")"));
}

TEST_F(AccountsTest, RegistrationAsShippedSendsNothing) {
  const std::string missing = "REGISTER_ACTION_URL must be set in config.json";
  // With no REGISTER_ACTION_URL, even empty fields get the setting error, so that check comes
  // first and nothing is sent.
  for (const Json& args : {Json{{"login", "bob"}, {"email", "a@b.c"}, {"password", "pw"}},
                           Json{{"login", ""}, {"email", ""}, {"password", ""}}}) {
    EXPECT_EQ(outcome(runner().call("register_new_account", args)), err(missing));
  }
  EXPECT_TRUE(take_seen().empty());
}

TEST_F(AccountsTest, RegistrationInABuildThatNamesTheAddress) {
  // Must be the first runner() call, since args take effect only when the runner is started.
  runner({"--builtin-setting", "REGISTER_ACTION_URL=" + AccountsWebsite::register_url()});
  auto registration = [&](const std::string& login, const std::string& email,
                          const std::string& password) {
    return outcome(runner().call("register_new_account",
                                 {{"login", login}, {"email", email}, {"password", password}}));
  };
  const std::string all_fields = "All fields must be provided";
  // Malformed addresses and empty fields share one message and send nothing.
  for (const std::string email :
       {"ab.c", "a@@b.c", "a@b@c.d", "@b.c", "a@bc", "a@b..c", "a@.b.c", "a@b.c.", ""}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(registration("bob", email, "pw"), err(all_fields));
  }
  EXPECT_EQ(registration("", "a@b.c", "pw"), err(all_fields));
  EXPECT_EQ(registration("bob", "a@b.c", ""), err(all_fields));
  EXPECT_TRUE(take_seen().empty());

  // Blanks pass untrimmed: a login of blanks, an address with blanks around it.
  const SiteScript created;
  EXPECT_EQ(registration("   ", " a@b.c ", "p\"w"), ok(created.register_body));
  auto seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/register");
  EXPECT_EQ(seen[0].body, R"({"login":"   ","email":" a@b.c ","password":"p\"w"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Kavo Game Launcher");

  // A refusal's body becomes the error text, cut to 200 characters plus "…".
  site_.script({.register_status = 409, .register_body = R"({"error":"login taken"})"});
  EXPECT_EQ(registration("bob", "a@b.c", "pw"), err(R"({"error":"login taken"})"));
  site_.script({.register_status = 409, .register_body = std::string(300, 'e')});
  EXPECT_EQ(registration("bob", "a@b.c", "pw"), err(std::string(200, 'e') + "…"));
  // Past the limit of the website's answers, the body is not read on.
  site_.script({.register_status = 200, .register_body = std::string((1 << 20) + 1, 'b')});
  // (1 << 20) + 1 is 1,048,577 bytes, one byte over the limit.
  EXPECT_EQ(registration("bob", "a@b.c", "pw"), err("request or response body error for url (" +
                                                    AccountsWebsite::register_url() + ")"));
  // An empty refusal falls back to naming the status, while an empty success is ok("").
  site_.script({.register_status = 409, .register_body = ""});
  EXPECT_EQ(registration("bob", "a@b.c", "pw"), err("Registration failed (HTTP 409)"));
  site_.script({.register_status = 200, .register_body = ""});
  EXPECT_EQ(registration("bob", "a@b.c", "pw"), ok(""));
  // A 200 body that is not UTF-8 is an error here, whereas the exchange replaces bad bytes
  // instead.
  site_.script({.register_status = 200, .register_body = "\xff"});
  EXPECT_EQ(registration("bob", "a@b.c", "pw"),
            err("invalid utf-8 sequence of 1 bytes from index 0"));
}

}  // namespace
}  // namespace kavo::testing
