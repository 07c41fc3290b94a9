// The fault-injection server seen through the launcher's own HTTP client: each mode the
// download tests rely on must reach the client as the failure (or success) it stands for.

#include "support/fault_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/errors.h"
#include "kavo/service_profile.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

// Bytes that gzip well and that no mode could produce by accident.
std::string file_bytes(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

// `text` with every "{url}" replaced by `url`.
std::string with_url(std::string text, const std::string& url) {
  for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}"))
    text.replace(at, 5, url);
  return text;
}

class FaultServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.redirect_clients_here();
    server_.add_file("data/file.bin", content_);
    server_.add_file("other.bin", "the other file");
    // Limits against a hang only: a handshake on a busy machine may keep the line silent for
    // seconds, and a short limit would then decide what the test asks of the server.
    auto client = http::build_client({.total_timeout = scaled(120s), .read_gap = scaled(60s)});
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
    // For the silent modes only: the read gap turns their silence into an error within about
    // two seconds. They stay silent for far longer than that, however slow the machine.
    auto hasty = http::build_client({.total_timeout = scaled(120s), .read_gap = 1s});
    ASSERT_TRUE(hasty) << hasty.error();
    hasty_.emplace(std::move(*hasty));
  }

  // Fetches `path` and folds a failing status into the error, as the download does.
  Result<http::Response> get(const std::string& path, std::vector<http::Header> headers = {},
                             bool hasty = false) {
    std::string url = server_.url(path);
    http::Client& client = hasty ? *hasty_ : *client_;
    auto response = http::fetch(client, {.url = url, .headers = std::move(headers)});
    if (!response) return response;
    if (auto status = http::check_status(response->head.status, url); !status)
      return fail(status.error());
    return response;
  }

  const std::string content_ = file_bytes(100000);
  FaultServer server_;
  std::optional<http::Client> client_;
  std::optional<http::Client> hasty_;
};

TEST_F(FaultServerTest, ModesReachTheClientAsTheirFailure) {
  std::string flipped = content_;
  for (size_t at : {size_t{0}, content_.size() / 2, content_.size() - 1})
    flipped[at] = static_cast<char>(~flipped[at]);

  struct Case {
    std::string name;
    std::string mode;
    std::string want_body;                // when want_error is empty
    std::optional<uint64_t> want_length;  // the announced length the client saw
    std::string want_error;               // "{url}" stands for the requested address
    bool hasty = false;                   // fetched by the client with the short read gap
  };
  const std::vector<Case> cases = {
      {"ok", "ok", content_, content_.size(), ""},
      {"gzip is decoded", "gzip", content_, std::nullopt, ""},
      {"no reason phrase", "status:599", "", {}, "HTTP status server error (599) for url ({url})"},
      {"not found",
       "status:404",
       "",
       {},
       "HTTP status client error (404 Not Found) for url ({url})"},
      {"service unavailable",
       "status:503",
       "",
       {},
       "HTTP status server error (503 Service Unavailable) for url ({url})"},
      {"empty answer", "cl0", "", 0, ""},
      {"dropped mid-body",
       "drop_after:1000",
       "",
       {},
       "request or response body error for url ({url})"},
      {"close-delimited short body", "short:10", content_.substr(0, 10), std::nullopt, ""},
      {"close-delimited long body", "long:3", content_ + "###", std::nullopt, ""},
      {"wrong bytes", "wrong_bytes", flipped, content_.size(), ""},
      // The silent modes after a kept-alive connection: the client must still see them
      // (libcurl repeats a request that a reused connection left unanswered).
      {"no head beyond the read gap",
       "hang_headers:10",
       "",
       {},
       "error sending request for url ({url})",
       true},
      {"stall beyond the read gap",
       "stall_after:100:10",
       "",
       {},
       "request or response body error for url ({url})",
       true},
      {"stall within the read gap", "stall_after:100:0.2", content_, content_.size(), ""},
      {"reset", "reset", "", {}, "error sending request for url ({url})"},
  };
  // So that the silent modes meet the short-gap client's kept-alive connection: a fetch of
  // another file first (its outcome does not matter; a connection it did not keep is a fresh
  // one, which the silent modes meet as well).
  (void)http::fetch(*hasty_, {.url = server_.url("other.bin")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("data/file.bin", {c.mode});
    auto response = get("data/file.bin", {}, c.hasty);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(response) << "body of " << response->body.size() << " bytes";
      EXPECT_EQ(response.error(), with_url(c.want_error, server_.url("data/file.bin")));
      continue;
    }
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.content_length, c.want_length);
    EXPECT_TRUE(response->body == c.want_body)
        << "got " << response->body.size() << " bytes, want " << c.want_body.size();
  }
  // Every request was recorded with the mode that answered it.
  auto log = server_.requests("data/file.bin");
  ASSERT_EQ(log.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(log[i].mode, cases[i].mode);
}

TEST_F(FaultServerTest, MissingFileAndRedirect) {
  auto missing = get("data/none.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP status client error (404 Not Found) for url (" +
                                 server_.url("data/none.bin") + ")");

  // A path with a ".." segment is missing, even where it would lead to a served file.
  auto climbing = get("data/..%2Fother.bin");
  ASSERT_FALSE(climbing);
  EXPECT_NE(climbing.error().find("(404 Not Found)"), std::string::npos) << climbing.error();

  server_.script("data/file.bin", {"redirect:/other.bin"});
  auto moved = get("data/file.bin");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->body, "the other file");
  EXPECT_EQ(moved->head.url, server_.url("other.bin"));
}

TEST_F(FaultServerTest, AHeldRequestIsAnsweredOnceItsGateOpens) {
  server_.script("data/file.bin", {"held:gate", "held:gate"});
  auto held = std::async(std::launch::async, [&] { return get("data/file.bin"); });
  const auto give_up = std::chrono::steady_clock::now() + scaled(30s);
  while (server_.requests().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "answered before the release";
  server_.release("gate");
  auto response = held.get();
  ASSERT_TRUE(response) << response.error();
  EXPECT_TRUE(response->body == content_);
  // An opened gate holds nothing more.
  auto later = get("data/file.bin");
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->body == content_);
  EXPECT_THROW(server_.script("data/file.bin", {"held:"}), std::runtime_error);
}

TEST_F(FaultServerTest, ScriptRunsInOrderThenTheDefaults) {
  server_.set_default("*", "cl0");
  server_.set_default("data/file.bin", "status:404");
  server_.script("/data/file.bin", {"status:503", "status:429"});
  server_.script("data/file.bin", {"ok"});  // appended to the same script

  std::vector<uint16_t> statuses;
  for (int i = 0; i < 5; ++i) {
    auto response = http::fetch(*client_, {.url = server_.url("data/file.bin")});
    ASSERT_TRUE(response) << response.error();
    statuses.push_back(response->head.status);
  }
  EXPECT_EQ(statuses, (std::vector<uint16_t>{503, 429, 200, 404, 404}));
  auto other = http::fetch(*client_, {.url = server_.url("other.bin")});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->body, "");  // the "*" default

  std::vector<std::string> modes;
  for (const auto& request : server_.requests()) modes.push_back(request.mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"status:503", "status:429", "ok", "status:404",
                                             "status:404", "cl0"}));

  server_.reset();
  EXPECT_TRUE(server_.requests().empty());
  auto fresh = get("data/file.bin");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->body.size(), content_.size());

  // A typo in a mode fails at once rather than serving "ok".
  EXPECT_THROW(server_.script("data/file.bin", {"stall_after:10"}), std::runtime_error);
  EXPECT_THROW(server_.set_default("*", "teapot"), std::runtime_error);
}

TEST_F(FaultServerTest, LogRecordsEachRequest) {
  double before = steady_seconds();
  auto response = get("data/file.bin?v=2", {{"X-Probe", "Value One"}});
  double after = steady_seconds();
  ASSERT_TRUE(response) << response.error();

  auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/data/file.bin");
  EXPECT_EQ(log[0].mode, "ok");
  EXPECT_GE(log[0].time, before);
  EXPECT_LE(log[0].time, after);
  EXPECT_EQ(log[0].headers["x-probe"], "Value One");
  EXPECT_EQ(log[0].headers["host"], std::string(profile::kDownloadHost));
  EXPECT_NE(log[0].headers["accept-encoding"].find("gzip"), std::string::npos);
}

TEST_F(FaultServerTest, SixteenConnectionsAtOnce) {
  server_.set_default("*", "slow:200000");
  // Sixteen handshakes at once on a loaded machine can keep one connection silent for longer
  // than the fixture's short read gap, which is meant for the hanging modes.
  auto patient = http::build_client({.total_timeout = 60s, .read_gap = 20s});
  ASSERT_TRUE(patient) << patient.error();
  std::vector<Result<http::Response>> results(16, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (auto& result : results)
      threads.emplace_back(
          [&] { result = http::fetch(*patient, {.url = server_.url("data/file.bin")}); });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->body == content_);
  }
  EXPECT_EQ(server_.requests().size(), 16u);
}

TEST(FaultServerRefusedTest, NothingListeningIsASendError) {
  RefusedPort refused;
  http::set_network_overrides(http::NetworkOverrides{
      .connect_to = connect_to_entries(refused.port()), .ca_file = test_ca().ca_cert.string()});
  auto client = http::build_client({});
  ASSERT_TRUE(client) << client.error();
  std::string url = "https://" + std::string(profile::kDownloadHost) + "/a.bin";
  auto response = http::fetch(*client, {.url = url});
  http::set_network_overrides(std::nullopt);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + url + ")");

  // The port stays refused while the object lives: nothing else can be bound to it meanwhile,
  // however many tests run beside this one.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(refused.port()));
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(other);
}

TEST(FaultServerStopTest, StopsPromptlyWhileAClientWaits) {
  auto server = std::make_unique<FaultServer>();
  server->redirect_clients_here();
  server->script("slow.bin", {"hang_headers:3600"});
  auto client = http::build_client({.total_timeout = 30s});
  ASSERT_TRUE(client) << client.error();
  std::string url = server->url("slow.bin");
  std::jthread waiter;
  Result<http::Response> response = fail("not run");
  waiter = std::jthread([&] { response = http::fetch(*client, {.url = url}); });
  const auto give_up = std::chrono::steady_clock::now() + scaled(30s);
  while (server->requests().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->requests().size(), 1u);

  // Long before its hour of silence is over, and before it would be killed.
  EXPECT_TRUE(server->stop()) << "the server had to be killed";
  waiter.join();
  server = nullptr;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + url + ")");
}

}  // namespace
}  // namespace kavo::testing
