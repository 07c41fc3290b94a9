// The server-list service against the local HTTPS service: a good list, refusals and broken
// answers, the size limits, and jobs served in order until the last sender is gone.

#include <gtest/gtest.h>

#include "integration/game_fixture.h"
#include "kavolib/game/server_list.h"
#include "kavolib/game/window.h"
#include "support/bridge_client.h"

namespace kavo::testing {
namespace {

using ServerListServiceTest = GameFixture;

TEST_F(ServerListServiceTest, AGoodListBecomesTheClientsBytes) {
  Result<std::string> bytes = kavolib::game::fetch_server_list();
  ASSERT_TRUE(bytes) << bytes.error();
  kavolib::wire::ServerList list;
  ASSERT_TRUE(list.ParseFromString(*bytes));
  ASSERT_EQ(list.servers_size(), 1);
  EXPECT_EQ(utf16le_to_utf8(list.servers(0).name()), "Velmor");
  EXPECT_EQ(list.servers(0).address(), 0x7F000001u);
  EXPECT_TRUE(log_has("INFO - Fetching server list from: https://"));
  EXPECT_TRUE(log_has("/gameserver/serverlist.json?lang=ger&sort=3"));
  EXPECT_TRUE(log_has("INFO - Server list JSON received, parsing..."));
  EXPECT_TRUE(log_has("INFO - Server list parsed successfully, 1 servers total"));
}

TEST_F(ServerListServiceTest, FailedRequestsSayWhy) {
  kavolib::game::GameLimits limits = kavolib::game::game_limits();
  limits.max_server_list_bytes = 4096;
  kavolib::game::set_game_limits(limits);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // the start of the failure's text
  };
  const std::vector<Case> cases = {
      {"503", 503, "busy", "Unsuccessful HTTP response: 503 Service Unavailable"},
      {"404", 404, "", "Unsuccessful HTTP response: 404 Not Found"},
      {"not JSON", 200, "{\"servers\":[", "error decoding response body for url (https://"},
      {"servers not an array", 200, R"({"servers":{}})", "No Servers found in JSON"},
      {"over the size limit", 200, std::string(4097, ' '),
       "the server list is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_list(c.status, c.body);
    Result<std::string> bytes = kavolib::game::fetch_server_list();
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
  }
  EXPECT_EQ(log_count("ERROR - Unsuccessful HTTP response: 503 Service Unavailable"), 1u);
}

TEST_F(ServerListServiceTest, JobsAreAnsweredInOrderUntilTheLastSenderIsGone) {
  auto [sender, receiver] = kavolib::game::ServerListQueue::make();
  std::jthread service(
      [queue = std::make_shared<kavolib::game::ServerListQueue::Receiver>(std::move(receiver))] {
        kavolib::game::serve_server_list(std::move(*queue));
      });

  // A window stand-in of the test's own: the service answers through the bridge layer.
  platform::register_class("LIST_TEST", kavolib::game::wnd_proc);
  std::promise<platform::WindowHandle> made;
  std::jthread window([&] {
    Result<platform::WindowHandle> handle = platform::create_window("LIST_TEST", "W");
    made.set_value(handle.value_or(0));
    platform::Message message;
    while (platform::get_message(message) == 1 &&
           message.message != kavolib::game::WM_GAME_EXITED) {
    }
    platform::destroy_window(*handle);
  });
  platform::WindowHandle handle = made.get_future().get();
  ASSERT_NE(handle, 0u);
  {
    std::lock_guard guard(kavolib::game::SERVER_LIST_SENDER().lock);
    kavolib::game::SERVER_LIST_SENDER().value = sender;
  }
  Result<BridgeClient> client = BridgeClient::connect(
      platform::window_folder() / fmt::format("LIST_TEST.W.{}.{}", ::getpid(), handle));
  ASSERT_TRUE(client);

  serve_list(503, "");
  EXPECT_EQ(client->send(5, "", kWait), 1);
  ASSERT_TRUE(
      wait_for_log("ERROR - Failed to get server list: Unsuccessful HTTP response: 503 "
                   "Service Unavailable",
                   kWait));
  serve_list(200, std::string(kServerList));
  EXPECT_EQ(client->send(5, "", kWait), 1);
  EXPECT_EQ(client->send(5, "", kWait), 1);
  ASSERT_TRUE(client->wait_for(6, kWait, 2));
  EXPECT_EQ(client->received().size(), 2u) << "the failed request got no answer";
  EXPECT_EQ(list_requests(), 3);
  EXPECT_EQ(log_count("Server list request successful"), 2u);

  // With every sender gone the service works off its queue and ends.
  {
    std::lock_guard guard(kavolib::game::SERVER_LIST_SENDER().lock);
    kavolib::game::SERVER_LIST_SENDER().value.reset();
  }
  EXPECT_TRUE(sender.send({}));
  { auto gone = std::move(sender); }
  service.join();
  EXPECT_EQ(list_requests(), 4);
  platform::post_message(handle, kavolib::game::WM_GAME_EXITED, 0);
}

}  // namespace
}  // namespace kavo::testing
