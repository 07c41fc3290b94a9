/*
 * Drives dispatch_command by name and waits for the one answer it delivers through a
 * bridge::Reply. It checks routing by exact name, argument decoding that refuses before a command
 * body runs, hand-over of a pending deep link, storing and forgetting account details, and logout.
 * It also tests find_deep_link_argument, which picks a link out of the program arguments. Finally
 * it tests the Reply rule of answering once, with a rejection when a Reply is dropped unsettled.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "bridge/reply.h"
#include "http/policy.h"
#include "services/accounts/auth_info.h"
#include "services/accounts/auth_session.h"
#include "state/deep_link.h"
#include "support/recording_sink.h"
#include "support/wait_scale.h"

namespace kavo::commands {
namespace {

// events is declared before context so it is built first: members are constructed in declaration
// order, and context is given events.
struct Call {
  testing::RecordingSink events;
  CommandContext context{events};

  // Dispatches and waits for the one answer; counts how often the reply was delivered.
  bridge::Answer run(std::string_view name, const Json& args = Json::object()) {
    // The promise and counter sit behind shared pointers, so the callback the Reply carries keeps
    // them alive wherever it runs.
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    auto future = promise->get_future();
    auto deliveries = std::make_shared<std::atomic<int>>(0);
    dispatch_command(name, args, context,
                     bridge::Reply(std::string(name), [promise, deliveries](bridge::Answer a) {
                       // Only the first delivery fulfils the promise, since a second set_value
                       // would throw. Later deliveries are only counted, and the count check below
                       // then fails.
                       if (deliveries->fetch_add(1) == 0) promise->set_value(std::move(a));
                     }));
    EXPECT_EQ(future.wait_for(kavo::testing::scaled(std::chrono::seconds(30))),
              std::future_status::ready);
    bridge::Answer answer = future.get();
    EXPECT_EQ(deliveries->load(), 1);
    return answer;
  }
};

TEST(Dispatcher, UnknownNamesEchoTheNameExactly) {
  Call call;
  // A change of case, a trailing space or newline, and the empty name all miss. The name comes
  // back unchanged in the text, for example "command  not found" for the empty one.
  for (std::string name : {"Login", "is_debug ", "", "IS_DEBUG", "no such command", "login\n"}) {
    SCOPED_TRACE(name);
    bridge::Answer answer = call.run(name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "command " + name + " not found");
  }
}

TEST(Dispatcher, TheCommandsAreFoundByTheirExactNamesOnly) {
  for (const char* name : {"login", "handle_launch_game", "download_all_files", "update_launcher",
                           "store_saved_credentials"})
    EXPECT_TRUE(is_wired(name)) << name;
  for (const char* name : {"Login", "login ", "", "not_a_command"})
    EXPECT_FALSE(is_wired(name)) << name;
}

TEST(Dispatcher, IsDebugAnswersFalseWhateverTheArguments) {
  Call call;
  for (const char* args : {"{}", "null", "[]", "\"x\"", "{\"debug\": true}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call.run("is_debug", Json::parse(args)), Json(false));
  }
}

// The link is taken, not just read: after one set it is returned once and then null again.
TEST(Dispatcher, PendingDeepLinkIsHandedOverOnce) {
  Call call;
  EXPECT_EQ(call.run("get_pending_deep_link"), Json(nullptr));
  state::set_pending_deep_link("kavoquellmoor://auth?token=abc&provider=x");
  EXPECT_EQ(call.run("get_pending_deep_link"), Json("kavoquellmoor://auth?token=abc&provider=x"));
  EXPECT_EQ(call.run("get_pending_deep_link"), Json(nullptr));
  EXPECT_EQ(call.run("get_pending_deep_link"), Json(nullptr));
}

TEST(Dispatcher, ArgumentFailuresRejectBeforeTheBodyRuns) {
  Call call;
  bridge::Answer missing = call.run("set_logging", Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `enabled` for command `set_logging`: command set_logging missing "
            "required key enabled");
  // A key of the wrong kind is refused with the same prefix as a missing one.
  bridge::Answer wrong = call.run("set_logging", Json::parse(R"({"enabled": "true"})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("invalid args `enabled` for command `set_logging`: "));
}

TEST(Dispatcher, SetAuthInfoDecodesInOrderAndOnlyAWholeAccountIsStored) {
  Call call;
  const Json good = {
      {"authKey", "K-1"}, {"userName", "bob"}, {"userNo", 4711}, {"characterCount", "3|2801,3"}};
  ASSERT_EQ(call.run("set_auth_info", good), Json(nullptr));

  // with copies the good arguments, swaps one key and sets authKey to K-2. If the body still ran
  // in any case, K-2 would be stored instead of K-1.
  auto with = [&](const char* key, Json value) {
    Json args = good;
    args[key] = std::move(value);
    args["authKey"] = "K-2";  // would show if the body ran
    return args;
  };
  const std::string prefix = "invalid args `userNo` for command `set_auth_info`: ";
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"user number above i32", with("userNo", 2147483648LL),
       prefix + "invalid value: integer `2147483648`, expected i32"},
      {"user number below i32", with("userNo", -2147483649LL),
       prefix + "invalid value: integer `-2147483649`, expected i32"},
      {"user number with a fraction", with("userNo", 5.0),
       prefix + "invalid type: floating point `5.0`, expected i32"},
      {"user number as text", with("userNo", "5"),
       prefix + "invalid type: string \"5\", expected i32"},
      {"character count as a number", with("characterCount", 3),
       "invalid args `characterCount` for command `set_auth_info`: invalid type: integer `3`, "
       "expected a string"},
      {"no arguments", Json::object(),
       "invalid args `authKey` for command `set_auth_info`: command set_auth_info missing "
       "required key authKey"},
      // The first failing key rejects, in the order authKey, userName, userNo, characterCount.
      {"two bad keys", Json{{"authKey", "K-2"}, {"userNo", "x"}},
       "invalid args `userName` for command `set_auth_info`: command set_auth_info missing "
       "required key userName"},
      // A key of the wrong kind is not repeated in the text.
      {"key as a number", Json{{"authKey", 123456}},
       "invalid args `authKey` for command `set_auth_info`: invalid type: integer, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge::Answer answer = call.run("set_auth_info", c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
    EXPECT_EQ(accounts::auth_info().auth_key, "K-1");
  }

  // Both ends of the i32 range are accepted and stored exactly. These calls also store K-2 as the
  // key, which the next call replaces.
  for (int64_t edge : {INT32_MIN, INT32_MAX}) {
    ASSERT_EQ(call.run("set_auth_info", with("userNo", edge)), Json(nullptr));
    EXPECT_EQ(accounts::auth_info().user_no, edge);
  }
  // Nothing is checked: an empty key and user number 0 are stored as given.
  ASSERT_EQ(call.run("set_auth_info", Json{{"authKey", ""},
                                           {"userName", ""},
                                           {"userNo", 0},
                                           {"characterCount", ""},
                                           {"extra", true}}),
            Json(nullptr));
  accounts::AuthInfo now = accounts::auth_info();
  EXPECT_EQ(now.auth_key, "");
  EXPECT_EQ(now.user_name, "");
  EXPECT_EQ(now.user_no, 0);
}

// Logout answers null even when repeated and when its arguments are an array instead of an object.
// Afterwards both the session and the stored account are gone.
TEST(Dispatcher, LogoutForgetsTheAccountAndTheSessionEveryTime) {
  Call call;
  ASSERT_EQ(
      call.run("set_auth_info",
               {{"authKey", "K"}, {"userName", "bob"}, {"userNo", 1}, {"characterCount", "0"}}),
      Json(nullptr));
  auto client = http::build_http_client();
  ASSERT_TRUE(client) << client.error();
  accounts::keep_auth_session(*client);
  EXPECT_EQ(call.run("has_auth_session"), Json(true));
  EXPECT_EQ(call.run("handle_logout"), Json(nullptr));
  EXPECT_EQ(call.run("handle_logout", Json::array()), Json(nullptr));
  EXPECT_EQ(call.run("has_auth_session"), Json(false));
  EXPECT_EQ(accounts::auth_info().auth_key, "");
  EXPECT_EQ(accounts::auth_info().user_no, 0);
}

// Only arguments after argv[0] are scanned, matched against the exact lowercase prefix with two
// slashes. An argument that is not valid UTF-8 is skipped and the scan goes on. That covers a bad
// byte, a sequence cut off, an encoded surrogate and an overlong form.
TEST(DeepLinkArgument, TakesTheFirstArgumentWithTheExactPrefix) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", {"launcher"}, std::nullopt},
      {"first of two",
       {"launcher", "--x", "kavoquellmoor://a", "kavoquellmoor://b"},
       "kavoquellmoor://a"},
      {"bare prefix", {"launcher", "kavoquellmoor://"}, "kavoquellmoor://"},
      {"letter case", {"launcher", "KavoQuellmoor://a"}, std::nullopt},
      {"one slash", {"launcher", "kavoquellmoor:/a"}, std::nullopt},
      {"program path is not an argument", {"kavoquellmoor://self"}, std::nullopt},
      // An argument that is not UTF-8 is no link; a later link is still found.
      {"a broken byte, then a link",
       {"launcher", "kavoquellmoor://auth?token=\xff", "kavoquellmoor://ok"},
       "kavoquellmoor://ok"},
      {"a sequence cut off at the end",
       {"launcher", "kavoquellmoor://a\xc3", "x", "kavoquellmoor://b"},
       "kavoquellmoor://b"},
      {"an encoded surrogate", {"launcher", "kavoquellmoor://\xed\xa0\x80"}, std::nullopt},
      {"an overlong slash", {"launcher", "kavoquellmoor://\xc0\xaf"}, std::nullopt},
      {"valid non-ASCII text",
       {"launcher", "kavoquellmoor://a?n=\xc3\xa9"},
       "kavoquellmoor://a?n=\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector's size is cast to int so it is passed the way argc is.
    EXPECT_EQ(state::find_deep_link_argument(static_cast<int>(c.argv.size()), c.argv.data()),
              c.want);
  }
}

// The moved-from reply delivers nothing when destroyed. The moved-to one, never settled, rejects
// with "command fetch_news_feed was dropped", so exactly one answer arrives. A second settle is
// ignored.
TEST(Reply, SettlesOnceAndRejectsWhenDropped) {
  std::vector<bridge::Answer> got;
  {
    bridge::Reply reply("fetch_news_feed", [&](bridge::Answer a) { got.push_back(std::move(a)); });
    bridge::Reply moved(std::move(reply));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), "command fetch_news_feed was dropped");

  got.clear();
  {
    bridge::Reply reply("x", [&](bridge::Answer a) { got.push_back(std::move(a)); });
    reply.settle(Json(1));
    reply.settle(Json(2));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json(1));
}

}  // namespace
}  // namespace kavo::commands
