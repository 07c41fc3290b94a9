#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "state/deep_link.h"

namespace kavo::commands {
namespace {

class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard guard(lock);
    events.emplace_back(std::string(event), std::move(payload));
  }
  std::mutex lock;
  std::vector<std::pair<std::string, Json>> events;
};

struct Call {
  RecordedEvents window;
  CommandContext context{window};

  // Dispatches and waits for the one answer; counts how often the reply was delivered.
  Answer run(std::string_view name, const Json& args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto deliveries = std::make_shared<std::atomic<int>>(0);
    dispatch_command(name, args, context, Reply(std::string(name), [promise, deliveries](Answer a) {
                       if (deliveries->fetch_add(1) == 0) promise->set_value(std::move(a));
                     }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Answer answer = future.get();
    EXPECT_EQ(deliveries->load(), 1);
    return answer;
  }
};

TEST(Dispatcher, UnknownNamesEchoTheNameExactly) {
  Call call;
  for (std::string name : {"Login", "is_debug ", "", "IS_DEBUG", "no such command", "login\n"}) {
    SCOPED_TRACE(name);
    Answer answer = call.run(name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "command " + name + " not found");
  }
}

TEST(Dispatcher, CommandsWhoseBodiesAreNotBuiltAnswerAsUnknown) {
  Call call;
  for (const char* name :
       {"login", "handle_launch_game", "download_all_files", "update_launcher"}) {
    if (is_wired(name)) continue;
    Answer answer = call.run(name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), std::string("command ") + name + " not found");
  }
}

TEST(Dispatcher, IsDebugAnswersFalseWhateverTheArguments) {
  Call call;
  for (const char* args : {"{}", "null", "[]", "\"x\"", "{\"debug\": true}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call.run("is_debug", Json::parse(args)), Json(false));
  }
}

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
  Answer missing = call.run("set_logging", Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `enabled` for command `set_logging`: command set_logging missing "
            "required key enabled");
  Answer wrong = call.run("set_logging", Json::parse(R"({"enabled": "true"})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("invalid args `enabled` for command `set_logging`: "));
}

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
    EXPECT_EQ(state::find_deep_link_argument(static_cast<int>(c.argv.size()), c.argv.data()),
              c.want);
  }
}

TEST(Reply, SettlesOnceAndRejectsWhenDropped) {
  std::vector<Answer> got;
  {
    Reply reply("fetch_news_feed", [&](Answer a) { got.push_back(std::move(a)); });
    Reply moved(std::move(reply));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), "command fetch_news_feed was dropped");

  got.clear();
  {
    Reply reply("x", [&](Answer a) { got.push_back(std::move(a)); });
    reply.settle(Json(1));
    reply.settle(Json(2));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json(1));
}

}  // namespace
}  // namespace kavo::commands
