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

// The fixture's service answers with a one-server list unless a test changes it, since nothing is
// served here. The fetched bytes must parse as the wire ServerList message. The name travels as
// UTF-16LE and is converted before it is compared.
TEST_F(ServerListServiceTest, AGoodListBecomesTheClientsBytes) {
  Result<std::string> bytes = kavolib::game::fetch_server_list();
  ASSERT_TRUE(bytes) << bytes.error();
  kavolib::wire::ServerList list;
  ASSERT_TRUE(list.ParseFromString(*bytes));
  ASSERT_EQ(list.servers_size(), 1);
  EXPECT_EQ(utf16le_to_utf8(list.servers(0).name()), "Velmor");
  EXPECT_EQ(list.servers(0).address(), 0x7F000001u);
  // The request URL is checked in two pieces because the host between the scheme and the path is
  // left unchecked.
  EXPECT_TRUE(log_has("INFO - Fetching server list from: https://"));
  EXPECT_TRUE(log_has("/gameserver/serverlist.json?lang=ger&sort=3"));
  EXPECT_TRUE(log_has("INFO - Server list JSON received, parsing..."));
  EXPECT_TRUE(log_has("INFO - Server list parsed successfully, 1 servers total"));
}

TEST_F(ServerListServiceTest, FailedRequestsSayWhy) {
  kavolib::game::GameLimits limits = kavolib::game::game_limits();
  // With the limit lowered to 4096, a 4097-byte body is one byte over it, so the size case needs
  // no large body.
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
  // Each case replaces the served answer before fetching. Only the start of the error is compared
  // because some texts, such as the decoding error, go on with the URL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_list(c.status, c.body);
    Result<std::string> bytes = kavolib::game::fetch_server_list();
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
  }
  // Only the 503 case's log line is counted, and it must appear exactly once.
  EXPECT_EQ(log_count("ERROR - Unsuccessful HTTP response: 503 Service Unavailable"), 1u);
}

// A window stand-in of the test's own, on a thread of its own: the service answers through
// the bridge layer.
class ListWindow {
 public:
  // The class is registered only when absent, so several ListWindow objects in one process share
  // one registration.
  ListWindow() {
    if (!platform::class_exists("LIST_TEST"))
      platform::register_class("LIST_TEST", kavolib::game::wnd_proc);
    // The promise carries the handle from the window's thread to the constructor. Capturing `made`
    // by reference holds because the constructor blocks in handle.get() until set_value has run,
    // and the thread never uses `made` after that.
    std::promise<platform::WindowHandle> made;
    std::future<platform::WindowHandle> handle = made.get_future();
    thread_ = std::jthread([&made] {
      Result<platform::WindowHandle> window = platform::create_window("LIST_TEST", "W");
      // set_value runs before the early return, so a failed creation still unblocks the
      // constructor, with handle 0, which tests check against.
      made.set_value(window.value_or(0));
      if (!window) return;
      platform::Message message;
      // The loop pumps messages so wnd_proc can serve bridge clients. It stops on WM_GAME_EXITED
      // or when get_message returns anything but 1.
      while (platform::get_message(message) == 1 &&
             message.message != kavolib::game::WM_GAME_EXITED) {
      }
      platform::destroy_window(*window);
    });
    handle_ = handle.get();
  }
  // Posting WM_GAME_EXITED ends the loop. The jthread member then joins, after the window is
  // destroyed.
  ~ListWindow() { platform::post_message(handle_, kavolib::game::WM_GAME_EXITED, 0); }
  platform::WindowHandle handle() const { return handle_; }
  Result<BridgeClient> connect() const {
    // The bridge endpoint is named from the class, the title, the process id and the window
    // handle.
    return BridgeClient::connect(platform::window_folder() /
                                 fmt::format("LIST_TEST.W.{}.{}", ::getpid(), handle_));
  }

 private:
  platform::WindowHandle handle_ = 0;
  std::jthread thread_;
};

// The service on a thread of its own, fed through SERVER_LIST_SENDER as a launch feeds it.
class ListService {
 public:
  ListService() {
    // The receiver is moved into a shared_ptr that the thread's lambda owns, and serve_server_list
    // then takes it by move.
    auto [sender, receiver] = kavolib::game::ServerListQueue::make();
    sender_.emplace(std::move(sender));
    thread_ = std::jthread(
        [queue = std::make_shared<kavolib::game::ServerListQueue::Receiver>(std::move(receiver))] {
          kavolib::game::serve_server_list(std::move(*queue));
        });
    // Publishing a copy under the lock lets requests through wnd_proc queue jobs. From then on two
    // senders exist: the global one and sender_.
    std::lock_guard guard(kavolib::game::SERVER_LIST_SENDER().lock);
    kavolib::game::SERVER_LIST_SENDER().value = sender_;
  }
  ~ListService() { end(); }
  // With every sender gone the service works off its queue and ends.
  void end() {
    {
      // The global copy goes first, so no new job can arrive through the window once the local
      // sender is dropped.
      std::lock_guard guard(kavolib::game::SERVER_LIST_SENDER().lock);
      kavolib::game::SERVER_LIST_SENDER().value.reset();
    }
    sender_.reset();
    // The joinable check lets the destructor call end again after a test already has.
    if (thread_.joinable()) thread_.join();
  }
  // This is valid only until end() resets sender_.
  const kavolib::game::ServerListQueue::Sender& sender() const { return *sender_; }

 private:
  std::optional<kavolib::game::ServerListQueue::Sender> sender_;
  std::jthread thread_;
};

TEST_F(ServerListServiceTest, JobsAreAnsweredInOrderUntilTheLastSenderIsGone) {
  ListWindow window;
  ASSERT_NE(window.handle(), 0u);
  ListService service;
  Result<BridgeClient> client = window.connect();
  ASSERT_TRUE(client);

  serve_list(503, "");
  // Event 5 asks for the list. The 503 fetch sends no event 6 back; the only trace is its log
  // line.
  EXPECT_EQ(client->send(5, "", kWait), 1);
  ASSERT_TRUE(
      wait_for_log("ERROR - Failed to get server list: Unsuccessful HTTP response: 503 "
                   "Service Unavailable",
                   kWait));
  serve_list(200, std::string(kServerList));
  EXPECT_EQ(client->send(5, "", kWait), 1);
  // The count given to wait_for covers all received messages, so it rises from 1 to 2.
  ASSERT_TRUE(client->wait_for(6, kWait, 1));
  EXPECT_EQ(client->send(5, "", kWait), 1);
  ASSERT_TRUE(client->wait_for(6, kWait, 2));
  EXPECT_EQ(client->received().size(), 2u) << "the failed request got no answer";
  // Three fetches were made: the failed one and the two good ones.
  EXPECT_EQ(list_requests(), 3);
  EXPECT_EQ(log_count("Server list request successful"), 2u);

  // A job still queued when the last sender goes is served before the service ends.
  EXPECT_TRUE(service.sender().send({window.handle(), window.handle()}));
  service.end();
  EXPECT_EQ(list_requests(), 4);
}

TEST_F(ServerListServiceTest, OneFetchServesEveryWaitingRequestAndGoneClientsAreDropped) {
  ListWindow window;
  ListService service;
  Result<BridgeClient> live = window.connect();
  ASSERT_TRUE(live);
  // The held answer keeps the first fetch in flight while further requests pile up behind it.
  hold_lists();
  EXPECT_EQ(live->send(5, "", kWait), 1);
  auto wait_until = [](auto done) {
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return done();
  };
  // The test waits until the held fetch has reached the server, so every later request is queued
  // and not fetched.
  ASSERT_TRUE(wait_until([&] { return list_requests() == 1; }));

  // While that fetch is held: 40 clients ask three times each and hang up, and the live one
  // asks twice more.
  for (int i = 0; i < 40; ++i) {
    // Each client hangs up when it leaves scope at the end of the loop body.
    Result<BridgeClient> gone = window.connect();
    ASSERT_TRUE(gone);
    for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(gone->send(5, "", kWait), 1);
  }
  EXPECT_EQ(live->send(5, "", kWait), 1);
  EXPECT_EQ(live->send(5, "", kWait), 1);
  // This makes sure all 40 clients are gone before the fetch is released.
  ASSERT_TRUE(wait_until([&] { return platform::window_peer_count(window.handle()) == 1; }));

  let_lists_go();
  // The live client asked three times but gets two answers: one from the held fetch, and one from
  // the single fetch for everything that waited.
  ASSERT_TRUE(live->wait_for(6, kWait, 2));
  service.end();
  EXPECT_EQ(list_requests(), 2) << "the held fetch, then one for everything that waited";
  EXPECT_EQ(live->received().size(), 2u);
  // The gone clients were sent nothing.
  EXPECT_EQ(log_count("Sending response message - Event: 6"), 2u);
}

}  // namespace
}  // namespace kavo::testing
