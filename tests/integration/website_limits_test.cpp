// Every answer of the website and the portal is taken only up to its limit while it streams: a
// hostile or broken server that sends a body of gigabytes gets a clear failure, and the launcher
// never holds more than about the limit. The server streams the body from one small chunk and
// counts what it got out before the launcher hung up.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "integration/portal_paths.h"
#include "kavo/service_profile.h"
#include "kavolib/config.h"
#include "support/process.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What a hostile server offers: far more than any machine should hold for one answer.
constexpr uint64_t kHugeBytes = uint64_t{1536} * kMiB;
// The launcher's limit for these answers.
constexpr uint64_t kLimit = kMiB;

const std::string kExchangePath = "/api/auth/launcher-oauth/exchange";

std::string config_value(const char* key) {
  return kavolib::config::get_config_value(key).value();
}

std::string path_of(const std::string& url) {
  return url.substr(url.find('/', std::string_view("https://").size()));
}

std::string body_error(const std::string& url) {
  return "request or response body error for url (" + url + ")";
}

// The peak resident size of a process so far, in bytes.
uint64_t peak_resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmHWM for " + std::to_string(pid));
}

enum class Huge {
  Streamed,   // chunked, no length announced
  Announced,  // a Content-Length of the whole size
};

// Which path answers with the huge body, and how.
struct HugeAnswer {
  std::string path;
  int status = 200;
  Huge how = Huge::Streamed;
};

// A website whose every answer is a good one, but for one path that streams a huge body.
class HugeBodySite {
 public:
  HugeBodySite() {
    auto& r = server_.routes();
    for (const std::string& path : {path_of(config_value("LOGIN_ACTION_URL")), kExchangePath}) {
      r.Post(path, [this, path](const httplib::Request&, httplib::Response& res) {
        answer(path, res, "{}");
      });
    }
    const std::vector<std::pair<std::string, std::string>> gets = {
        {path_of(config_value("GET_USER_NO_URL")), "<script>var USER_ID = '4711';</script>"},
        {path_of(config_value("GET_ONE_TIME_PASS_URL")), R"({"otp":"K-1"})"},
        {path_of(config_value("GET_CHARACTER_COUNT_URL")), R"({"data":{"char_cnt":"2"}})"},
        {kNewsPath, "<item>\n<title>A</title>\n</item>\n"},
        {kStatsPath, R"({"players":7})"},
    };
    for (const auto& [path, body] : gets) {
      r.Get(path, [this, path, body](const httplib::Request&, httplib::Response& res) {
        answer(path, res, body);
      });
    }
    server_.start();
  }

  int port() const { return server_.port(); }

  void make_huge(std::optional<HugeAnswer> huge) {
    std::lock_guard lock(mutex_);
    huge_ = std::move(huge);
    sent_.reset();
  }

  // The bytes of the huge body that went out, once the server has stopped sending it.
  uint64_t wait_for_huge_body_end() {
    std::unique_lock lock(mutex_);
    // Only against a hang: the launcher has answered already, so the send is failing.
    if (!ended_.wait_for(lock, scaled(120s), [this] { return sent_.has_value(); }))
      throw std::runtime_error("the huge body is still being sent");
    return *sent_;
  }

 private:
  void answer(const std::string& path, httplib::Response& res, const std::string& body) {
    std::optional<HugeAnswer> huge;
    {
      std::lock_guard lock(mutex_);
      huge = huge_;
    }
    if (!huge || huge->path != path) {
      res.set_content(body, "application/json");
      return;
    }
    res.status = huge->status;
    auto sent = std::make_shared<uint64_t>(0);
    const bool chunked = huge->how == Huge::Streamed;
    auto provide = [sent, chunked](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      *sent += chunk.size();
      if (chunked && *sent >= kHugeBytes) sink.done();
      return true;
    };
    // Called once the server is done with the answer, whether it was sent whole or not.
    auto ended = [this, sent](bool) {
      std::lock_guard lock(mutex_);
      sent_ = *sent;
      ended_.notify_all();
    };
    // A type the server never compresses: a text would go out gzip-compressed to a client that
    // accepts it, and the count would be of bytes that never were on the wire, as many as the
    // server could compress before the hang-up reached it.
    const char* type = "application/octet-stream";
    if (chunked) {
      res.set_chunked_content_provider(type, provide, ended);
    } else {
      res.set_content_provider(
          kHugeBytes, type,
          [provide](size_t, size_t, httplib::DataSink& sink) { return provide(0, sink); }, ended);
    }
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<HugeAnswer> huge_;
  std::optional<uint64_t> sent_;
  // Declared last: it stops before the state its handlers use goes away.
  TlsServer server_;
};

TEST(WebsiteLimits, HugeAnswersFailClearlyAndAreNeverHeldWhole) {
  HugeBodySite site;
  HeadlessRunner runner({.server_port = site.port()});
  const std::string news = "https://" + std::string(profile::kForumHost) + kNewsPath;
  const std::string stats =
      "https://" + std::string(profile::kStatsHost) + kStatsPath + "?server=quellmoor";
  const std::string exchange = "https://" + std::string(profile::kGameSite) + kExchangePath;
  const Json sign_in = {{"username", "bob"}, {"password", "hunter2"}};
  const Json token = {{"token", "t"}};

  struct Case {
    std::string name;
    std::string cmd;
    Json args;
    HugeAnswer huge;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sign-in form answer",
       "login",
       sign_in,
       {.path = path_of(config_value("LOGIN_ACTION_URL"))},
       body_error(config_value("LOGIN_ACTION_URL"))},
      {"sign-in form answer 401",
       "login",
       sign_in,
       {.path = path_of(config_value("LOGIN_ACTION_URL")), .status = 401},
       body_error(config_value("LOGIN_ACTION_URL"))},
      {"user page",
       "login",
       sign_in,
       {.path = path_of(config_value("GET_USER_NO_URL"))},
       body_error(config_value("GET_USER_NO_URL"))},
      {"one-time pass",
       "login",
       sign_in,
       {.path = path_of(config_value("GET_ONE_TIME_PASS_URL"))},
       body_error(config_value("GET_ONE_TIME_PASS_URL"))},
      {"character count",
       "login",
       sign_in,
       {.path = path_of(config_value("GET_CHARACTER_COUNT_URL")), .how = Huge::Announced},
       body_error(config_value("GET_CHARACTER_COUNT_URL"))},
      {"news feed",
       "fetch_news_feed",
       Json::object(),
       {.path = kNewsPath},
       "Failed to read response: " + body_error(news)},
      {"news feed announced",
       "fetch_news_feed",
       Json::object(),
       {.path = kNewsPath, .how = Huge::Announced},
       "Failed to read response: " + body_error(news)},
      {"player count",
       "fetch_player_count",
       Json::object(),
       {.path = kStatsPath},
       "Failed to read response: " + body_error(stats)},
      {"token exchange",
       "exchange_oauth_token",
       token,
       {.path = kExchangePath},
       body_error(exchange)},
      {"token exchange 401",
       "exchange_oauth_token",
       token,
       {.path = kExchangePath, .status = 401},
       body_error(exchange)},
      {"token exchange 401 announced",
       "exchange_oauth_token",
       token,
       {.path = kExchangePath, .status = 401, .how = Huge::Announced},
       body_error(exchange)},
  };
  // Every call once with good answers first, so the peak below is that of a warm launcher.
  for (const Case& c : cases) {
    site.make_huge(std::nullopt);
    ASSERT_TRUE(outcome(runner.call(c.cmd, c.args)).contains("ok")) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.make_huge(c.huge);
    const uint64_t peak_before = peak_resident_bytes(runner.pid());
    EXPECT_EQ(outcome(runner.call(c.cmd, c.args)), err(c.want));
    const uint64_t peak_after = peak_resident_bytes(runner.pid());
    // The body buffer up to the limit, the text made of it and the TLS buffers: a few MiB.
    EXPECT_LT(peak_after - peak_before, 3 * kLimit + 8 * kMiB);
    // The launcher hung up long before the end; the socket buffers took the rest.
    EXPECT_LT(site.wait_for_huge_body_end(), 64 * kMiB);
  }
}

// The limit is on the body, not on its purpose: an answer of exactly the limit is taken.
TEST(WebsiteLimits, AnAnswerOfExactlyTheLimitIsTaken) {
  const std::string body(kLimit, 'p');
  TlsServer server;
  server.routes().Get(kStatsPath, [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  HeadlessRunner runner({.server_port = server.port()});
  EXPECT_EQ(outcome(runner.call("fetch_player_count")), ok(body));
}

}  // namespace
}  // namespace kavo::testing
