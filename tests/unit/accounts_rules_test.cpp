// The accounts code's own rules, without a network: the sign-in's argument check, form, user
// page and answers, the login result text, the e-mail rule, the error texts, and the two pieces
// of sign-in state.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/policy.h"
#include "services/accounts/auth_error.h"
#include "services/accounts/auth_info.h"
#include "services/accounts/auth_session.h"
#include "services/accounts/registration.h"
#include "services/accounts/secret_text.h"
#include "services/accounts/sign_in.h"

namespace kavo::accounts {
namespace {

// Limits count bytes of the trimmed text: 100 for the name and 256 for the password. Blanks at
// both ends, including the non-ASCII ones in these cases, are stripped before counting. The
// character in the zero-width case is not treated as a blank.
TEST(SignInRules, TrimmedNamesAndPasswordsMustFitTheirByteLimits) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    bool want;
  };
  // Two bytes each, so repeating it n times gives 2n bytes. 50 give 100, which fits the name
  // limit, and 60 give 120, which does not. For the password, 128 give 256 and fit, and 129 give
  // 258 and do not.
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {"plain", "bob", "hunter2", true},
      {"blanks around count for nothing", " bob ", " hunter2 ", true},
      {"empty name", "", "pw", false},
      {"blank name", " \t ", "pw", false},
      {"ideographic space only", "\xE3\x80\x80", "pw", false},
      {"no-break space only password", "bob", "\xC2\xA0", false},
      {"zero-width space is a character", "\xE2\x80\x8B", "pw", true},
      {"100 ASCII letters", std::string(100, 'a'), "pw", true},
      {"101 ASCII letters", std::string(101, 'a'), "pw", false},
      {"100 letters inside blanks", "  " + std::string(100, 'a') + "  ", "pw", true},
      {"60 two-byte letters are 120 bytes", repeat(e_acute, 60), "pw", false},
      {"50 two-byte letters are 100 bytes", repeat(e_acute, 50), "pw", true},
      {"password of 256 bytes", "bob", std::string(256, 'p'), true},
      {"password of 257 bytes", "bob", std::string(257, 'p'), false},
      {"password of 128 two-byte letters", "bob", repeat(e_acute, 128), true},
      {"password of 129 two-byte letters", "bob", repeat(e_acute, 129), false},
  };
  // SCOPED_TRACE puts the case's name on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(credentials_acceptable(c.username, c.password), c.want);
  }
}

// Spaces become '+', and letters, digits and "*-._" stay. Every other byte, '~' and non-ASCII
// bytes included, becomes upper-case %XX. Nothing is trimmed here, so " bob " keeps its blanks as
// '+'.
TEST(SignInRules, TheFormIsEncodedAsABrowserDoes) {
  EXPECT_EQ(encode_sign_in_form("a b&c=d+e~\xC3\xA9", "p"),
            "login=a+b%26c%3Dd%2Be%7E%C3%A9&pass=p");
  EXPECT_EQ(encode_sign_in_form(" bob ", "*-._AZaz09"), "login=+bob+&pass=*-._AZaz09");
  EXPECT_EQ(encode_sign_in_form("x", "%/?#\"'\n\x01"), "login=x&pass=%25%2F%3F%23%22%27%0A%01");
  EXPECT_EQ(encode_sign_in_form("", ""), "login=&pass=");
}

// Only the exact text "var USER_ID = '" is a marker. The text up to the next apostrophe must be a
// whole int64 with at most one sign and no blanks. The first marker decides, even when it is
// broken.
TEST(SignInRules, TheUserNumberIsReadFromTheFirstMarker) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<int64_t> want;
  };
  auto page = [](const std::string& value) {
    return "<html><script>var USER_ID = '" + value + "';</script></html>";
  };
  const std::vector<Case> cases = {
      {"plain", page("4711"), 4711},
      {"negative", page("-42"), -42},
      {"plus sign", page("+7"), 7},
      {"leading zeros", page("007"), 7},
      {"zero", page("0"), 0},
      {"largest", page("9223372036854775807"), INT64_MAX},
      {"smallest", page("-9223372036854775808"), INT64_MIN},
      {"one past the largest", page("9223372036854775808"), std::nullopt},
      {"one past the smallest", page("-9223372036854775809"), std::nullopt},
      {"empty", page(""), std::nullopt},
      {"sign alone", page("+"), std::nullopt},
      {"two signs", page("--4"), std::nullopt},
      {"blank before", page(" 42"), std::nullopt},
      {"blank after", page("42 "), std::nullopt},
      {"letters", page("42a"), std::nullopt},
      {"no closing apostrophe", "var USER_ID = '42;", std::nullopt},
      {"no marker", "<html>please sign in</html>", std::nullopt},
      {"marker spelt differently", "var USER_ID='42';", std::nullopt},
      {"double quotes", "var USER_ID = \"42\";", std::nullopt},
      {"the first marker counts", page("12") + page("34"), 12},
      {"a broken first marker is not skipped", page("x") + page("34"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_user_no(c.page), c.want);
  }
  // A missing number maps to the INVALID_CREDENTIALS error text.
  EXPECT_EQ(require_user_no(5).value(), 5);
  EXPECT_EQ(require_user_no(std::nullopt).error(), "INVALID_CREDENTIALS");
}

// read_one_time_pass needs a string otp at the top level of an object. read_character_count reads
// data.char_cnt only as a string and gives "0" when it is missing or not a string, but keeps an
// empty string.
TEST(SignInRules, TheLauncherAnswersAreReadLeniently) {
  struct Case {
    const char* name;
    std::string body;
    Result<std::string> pass;
    std::string count;
  };
  const std::string missing = "Parse error: Missing 'otp' field";
  const std::vector<Case> cases = {
      {"both present", R"({"otp":"OTP-abc123","data":{"char_cnt":"3|2801,3"}})", "OTP-abc123",
       "3|2801,3"},
      {"otp as a number", R"({"otp":5})", fail(missing), "0"},
      {"otp null", R"({"otp":null})", fail(missing), "0"},
      {"no otp", R"({"error":"unauthorized"})", fail(missing), "0"},
      {"an array", R"([{"otp":"x"}])", fail(missing), "0"},
      {"char_cnt as a number", R"({"data":{"char_cnt":3}})", fail(missing), "0"},
      {"char_cnt null", R"({"data":{"char_cnt":null}})", fail(missing), "0"},
      {"data not an object", R"({"data":"3"})", fail(missing), "0"},
      {"char_cnt outside data", R"({"char_cnt":"3"})", fail(missing), "0"},
      {"empty char_cnt", R"({"data":{"char_cnt":""}})", fail(missing), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth_error_to_string(read_one_time_pass(c.body)), c.pass);
    EXPECT_EQ(auth_error_to_string(read_character_count(c.body)), Result<std::string>(c.count));
  }
}

// Bad JSON, including text after a complete value, is a parse error whose message quotes none of
// the body, so no part of a one-time pass reaches a message. Both readers give the same error.
TEST(SignInRules, AnAnswerThatIsNotJsonIsAParseErrorThatQuotesNothingOfIt) {
  for (const std::string body :
       {"", "<html>", "{\"otp\":\"OTP-secret", "{\"otp\":\"x\"} trailing"}) {
    SCOPED_TRACE(body);
    auto pass = auth_error_to_string(read_one_time_pass(body));
    ASSERT_FALSE(pass);
    EXPECT_TRUE(pass.error().starts_with("Parse error: ")) << pass.error();
    EXPECT_EQ(pass.error().find("secret"), std::string::npos) << pass.error();
    EXPECT_EQ(pass.error().find("last read"), std::string::npos) << pass.error();
    auto count = auth_error_to_string(read_character_count(body));
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), pass.error());
  }
}

// The parser allows at most 64 levels of nesting, so 200000 nested arrays fail with one message,
// at the top as well as under data.
TEST(SignInRules, AnswersNestedBeyondTheLimitAreParseErrors) {
  const size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string too_deep =
      "Parse error: parse error: arrays and objects nested deeper than 64 levels";
  EXPECT_EQ(auth_error_to_string(read_one_time_pass(deep)), Result<std::string>(fail(too_deep)));
  std::string nested = "{\"otp\":\"x\",\"data\":" + deep + "}";
  EXPECT_EQ(auth_error_to_string(read_character_count(nested)),
            Result<std::string>(fail(too_deep)));
}

TEST(SignInRules, TheLoginResultHasItsKeysInOrderAndOnlyTheNeededEscapes) {
  LoginResponse response{
      .auth_key = "OTP-1",
      .user_name = "a\"b\\c\x01 \xC3\xA9\xE6\xBC\xA2",
      .user_no = -42,
      .character_count = "3|2801,3",
  };
  EXPECT_EQ(
      build_login_response(response),
      "{\"Return\":{\"AuthKey\":\"OTP-1\",\"UserName\":\"a\\\"b\\\\c\\u0001 \xC3\xA9\xE6\xBC\xA2\","
      "\"UserNo\":-42,\"CharacterCount\":\"3|2801,3\",\"Permission\":0,\"Privilege\":0,"
      "\"Region\":\"QX\",\"Banned\":false},\"Msg\":\"success\"}");
  // INT64_MAX must appear with all 19 digits.
  response.user_no = INT64_MAX;
  EXPECT_NE(build_login_response(response).find("\"UserNo\":9223372036854775807,"),
            std::string::npos);
}

TEST(SignInRules, AuthErrorsReadAsPrefixAndDetail) {
  using Kind = AuthError::Kind;
  EXPECT_EQ(format_auth_error({Kind::InvalidCredentials, "x"}), "Invalid credentials: x");
  EXPECT_EQ(format_auth_error({Kind::ServerError, "x"}), "Server error: x");
  EXPECT_EQ(format_auth_error({Kind::ParseError, "x"}), "Parse error: x");
  EXPECT_EQ(format_auth_error({Kind::NetworkError, ""}), "Network error: ");
  // A success value passes through unchanged.
  EXPECT_EQ(auth_error_to_string(AuthResult<int>(3)), Result<int>(3));
}

// The address is trimmed, including non-ASCII blanks. It then needs exactly one '@', text before
// it, and a domain with a dot and no empty label. Spaces inside it are accepted.
TEST(RegistrationRules, TheEmailRule) {
  struct Case {
    std::string email;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a@b.c", true},
      {" a@b.c ", true},
      {"\xC2\xA0"
       "a@b.c\xE3\x80\x80",
       true},
      {"first.last+tag@sub.example.org", true},
      {"a b@c d.e", true},  // nothing else is checked
      {"", false},
      {"   ", false},
      {"ab.c", false},
      {"a@@b.c", false},
      {"a@b@c.d", false},
      {"@b.c", false},
      {"a@bc", false},
      {"a@b..c", false},
      {"a@.b.c", false},
      {"a@b.c.", false},
      {"a@.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(email_acceptable(c.email), c.want);
  }
  // The empty string is one empty label, and a leading, trailing or doubled dot makes an empty
  // label too.
  EXPECT_TRUE(has_empty_domain_label(""));
  EXPECT_TRUE(has_empty_domain_label("a..b"));
  EXPECT_TRUE(has_empty_domain_label(".a"));
  EXPECT_TRUE(has_empty_domain_label("a."));
  EXPECT_FALSE(has_empty_domain_label("a"));
  EXPECT_FALSE(has_empty_domain_label("a.b.c"));
}

// auth_info is state for the whole process, so the test resets it first. A set replaces every
// field, even with empty values, instead of merging with what was there.
TEST(SignInState, AuthInfoIsReplacedWholeAndReset) {
  reset_auth_info();
  EXPECT_EQ(auth_info().auth_key, "");
  EXPECT_EQ(auth_info().user_no, 0);
  set_auth_info({.auth_key = "K1", .user_name = "bob", .user_no = 4711, .character_count = "3"});
  set_auth_info({.auth_key = "", .user_name = "al", .user_no = -5, .character_count = ""});
  AuthInfo now = auth_info();
  EXPECT_EQ(now.auth_key, "");
  EXPECT_EQ(now.user_name, "al");
  EXPECT_EQ(now.user_no, -5);
  EXPECT_EQ(now.character_count, "");
  reset_auth_info();
  now = auth_info();
  EXPECT_EQ(now.user_name, "");
  EXPECT_EQ(now.user_no, 0);
}

// Keeping again while a session is kept, and forgetting when nothing is kept, are both accepted.
TEST(SignInState, TheSessionIsKeptUntilForgotten) {
  forget_auth_session();
  EXPECT_FALSE(has_auth_session());
  auto client = http::build_http_client();
  ASSERT_TRUE(client) << client.error();
  keep_auth_session(*client);
  EXPECT_TRUE(has_auth_session());
  keep_auth_session(*client);
  EXPECT_TRUE(has_auth_session());
  forget_auth_session();
  forget_auth_session();
  EXPECT_FALSE(has_auth_session());
}

// The test keeps a pointer to the 64-byte buffer and shrinks the string to 3. It then checks that
// wipe zeroes the string's whole capacity, not just its length, and leaves the string empty.
TEST(SecretText, WipingClearsTheWholeBuffer) {
  std::string text(64, 's');
  const char* buffer = text.data();
  text.resize(3);
  wipe(text);
  EXPECT_TRUE(text.empty());
  // The bytes beyond the last length are gone too.
  EXPECT_EQ(std::string(buffer, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace kavo::accounts
