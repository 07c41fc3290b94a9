// The portal commands through the headless runner, against a local HTTPS server that plays the
// forum, the statistics endpoint and the file server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "integration/portal_paths.h"
#include "kavo/service_profile.h"
#include "kavolib/config.h"
#include "support/fault_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFilesPath = "/KAVO";

std::string news_url() {
  return "https://" + std::string(profile::kForumHost) + kNewsPath;
}

// The query string is part of the URL the client sends and quotes, and the gzip test expects it in
// the request target.
std::string stats_url() {
  return "https://" + std::string(profile::kStatsHost) + kStatsPath + "?server=quellmoor";
}

// Read from the launcher's config rather than built, so the unreachable test quotes whatever URL
// the file-server check is configured with.
std::string files_url() {
  return kavolib::config::get_config_value("FILE_SERVER_URL").value();
}

std::string fixture(const std::string& name) {
  return read_file(std::string(KAVO_FIXTURES_DIR) + "/portal/" + name);
}

// The forum sends CRLF lines; the fixture is stored with LF so no checkout setting can alter it.
std::string with_crlf(const std::string& text) {
  // Puts a '\r' before every '\n', so "a\nb" becomes "a\r\nb"; text that already has CRLF would
  // get a second '\r'.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string gzip(const std::string& bytes) {
  std::string out;
  // Uses httplib's internal compressor; the whole input goes in one call with the last-chunk flag
  // set, and each piece of output is appended.
  httplib::detail::gzip_compressor compressor;
  bool done =
      compressor.compress(bytes.data(), bytes.size(), true, [&](const char* data, size_t n) {
        out.append(data, n);
        return true;
      });
  if (!done) throw std::runtime_error("gzip failed");
  return out;
}

// How the handler writes the body, so a case can test a whole, a never-ending or a truncated
// answer.
enum class BodyMode {
  Whole,     // the body as given
  Endless,   // chunks without end, until the client goes away
  CutShort,  // announces more than it sends, then closes
};

// What the server answers on every portal path.
struct Script {
  // Defaults make a plain 200 RSS answer in UTF-8, so news cases need only set the body.
  int status = 200;
  std::string content_type = "application/rss+xml; charset=UTF-8";
  std::string body;
  // Set as given after the status, e.g. Content-Encoding: gzip paired with a body that is or is
  // not really gzip.
  std::vector<std::pair<std::string, std::string>> headers;
  BodyMode mode = BodyMode::Whole;
  bool stall = false;  // hold the answer until the test ends
};

// The headers each request arrived with, kept so tests can check the Host reached, the target, and
// what the client asked for in Accept and Accept-Encoding.
struct SeenRequest {
  std::string host;
  std::string target;
  std::string accept;
  std::string accept_encoding;
};

class PortalTest : public ::testing::Test {
 protected:
  PortalTest() {
    // One handler on all three paths: whichever command runs, the current Script answers it.
    for (const char* path : {kNewsPath, kStatsPath, kFilesPath}) {
      server_.routes().Get(
          path, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    }
    server_.start();
  }

  // Lets a stalled or endless answer end now, so the server stops without waiting for it.
  ~PortalTest() override {
    // Runs before any member is destroyed, so held handlers and endless providers wake while the
    // server and the state they lock still exist.
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

  void script(Script script) {
    std::lock_guard lock(mutex_);
    // Clearing seen_ here lets each table case count only its own requests.
    script_ = std::move(script);
    seen_.clear();
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    // A copy, taken under the lock, because handlers push to seen_ from server threads.
    return seen_;
  }

  HeadlessRunner& runner() {
    // Created on first use and kept, so every call in one test goes to one runner process pointed
    // at this server's port.
    if (!runner_) runner_ = std::make_unique<HeadlessRunner>(RunnerOptions{.server_port = port()});
    return *runner_;
  }

  int port() const { return server_.port(); }

  // Stalled requests the server is still holding.
  int holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    seen_.push_back({req.get_header_value("Host"), req.target, req.get_header_value("Accept"),
                     req.get_header_value("Accept-Encoding")});
    // Copied under the lock, so a later script() call cannot change an answer already being
    // written.
    const Script script = script_;
    if (script.stall) {
      // Far past any client's limit: only a client that never gives up sees it end.
      ++holding_;
      // The wait releases mutex_, so other requests, script() and seen() go on while this one is
      // held; it ends on release or after the scaled 120 s.
      released_changed_.wait_for(lock, scaled(120s), [this] { return released_; });
      --holding_;
    }
    // Unlocked before the body is written, because the endless provider locks mutex_ itself
    // between chunks.
    lock.unlock();

    res.status = script.status;
    for (const auto& [name, value] : script.headers) res.set_header(name, value);
    switch (script.mode) {
      case BodyMode::Whole:
        res.set_content(script.body, script.content_type);
        break;
      case BodyMode::Endless:
        // Each call writes 16 KiB; a failed write means the client has gone and ends the body.
        // Otherwise it waits 20 ms and goes on unless released, when wait_for returns true and the
        // provider returns false.
        res.set_chunked_content_provider(
            script.content_type, [this](size_t, httplib::DataSink& sink) {
              const std::string chunk(16 * 1024, 'x');
              if (!sink.write(chunk.data(), chunk.size())) return false;
              std::unique_lock wait(mutex_);
              return !released_changed_.wait_for(wait, 20ms, [this] { return released_; });
            });
        break;
      case BodyMode::CutShort:
        // Announces 1000 bytes more than the body holds, writes the body, then returns false, so
        // the client sees a length it never gets.
        res.set_content_provider(script.body.size() + 1000, script.content_type,
                                 [body = script.body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;  // httplib drops the connection mid-body
                                 });
        break;
    }
  }

  // Guards released_, holding_, script_ and seen_, which the test thread and server threads share.
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  int holding_ = 0;
  Script script_;
  std::vector<SeenRequest> seen_;
  // Declared after the state its handlers use, so it stops before that state goes away.
  TlsServer server_;
  // Declared last, so it is destroyed first and the runner process goes before the server stops.
  std::unique_ptr<HeadlessRunner> runner_;
};

TEST_F(PortalTest, NewsFeedAnswersTheFirstFiveItemsOfTheForumFeed) {
  // The fixture is turned to CRLF here so the parser sees the line endings the forum sends.
  script({.body = with_crlf(fixture("news_feed.rss"))});
  const Json answer = runner().call("fetch_news_feed");

  // A compact JSON text; the channel's own title and link and the sixth item are left out.
  const std::string want =
      R"([{"title":"<![CDATA[Maintenance on Tuesday]]>",)"
      R"("link":"https://forum.brightfold.example/thread/101/",)"
      R"("pubDate":"Tue, 02 Jan 2024 08:00:00 +0000","author":"Ansgar"},)"
      R"({"title":"Patch 1.4 & the \"Frost\" event: what's new <3",)"
      R"("link":"https://forum.brightfold.example/thread/102/?page=1&sort=new",)"
      R"("pubDate":"Mon, 01 Jan 2024 12:30:00 +0000","author":"Mira"},)"
      R"({"title":"Escaped twice: &gt; and \"",)"
      R"("link":"https://forum.brightfold.example/thread/103/",)"
      R"("pubDate":"Sun, 31 Dec 2023 18:00:00 +0000","author":"Jörg Weiß"},)"
      R"({"title":"Only a title"},)"
      R"({"title":"Server move","link":"https://forum.brightfold.example/thread/105/",)"
      R"("pubDate":"Fri, 29 Dec 2023 09:15:00 +0000","author":"Ansgar"}])";
  // Fields an item lacks are left out rather than set empty, as the fourth item shows with only
  // its title; CDATA markers in a title stay in the text.
  EXPECT_EQ(outcome(answer), ok(want));
}

TEST_F(PortalTest, PlayerCountPassesTheBodyThroughAndAsksForJson) {
  // Odd spacing and a trailing newline show the body is handed over byte for byte, not parsed and
  // re-printed.
  const std::string body = "{\"server\": \"quellmoor\",\n  \"players\" : 1234, \"peak\":2048}\n";
  script({.content_type = "application/json", .body = body});
  EXPECT_EQ(outcome(runner().call("fetch_player_count")), ok(body));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  // The stats client is expected to ask for JSON explicitly.
  EXPECT_EQ(requests[0].accept, "application/json");
}

TEST_F(PortalTest, AnswersByStatusAndBody) {
  const std::string news_item = "<item>\n<title>Grüße aus Köln</title>\n</item>\n";
  const std::string news_answer = R"([{"title":"Grüße aus Köln"}])";
  struct Case {
    std::string name;
    std::string cmd;
    Script script;
    Json want;
  };
  const std::vector<Case> cases = {
      // The feed's text, decoded by the answer's character set.
      {"news in ISO-8859-1",
       "fetch_news_feed",
       {.content_type = "application/rss+xml; charset=ISO-8859-1",
        .body = "<item>\n<title>Gr\xfc\xdf"
                "e aus K\xf6ln</title>\n</item>\n"},
       ok(news_answer)},
      {"news without a charset is UTF-8",
       "fetch_news_feed",
       {.content_type = "application/rss+xml", .body = news_item},
       ok(news_answer)},
      {"news with bytes that are not UTF-8",
       "fetch_news_feed",
       {.body = "<item>\n<title>a\xff"
                "b\xc3</title>\n</item>\n"},
       ok("[{\"title\":\"a\xef\xbf\xbd"
          "b\xef\xbf\xbd\"}]")},
      {"news gzip-encoded",
       "fetch_news_feed",
       {.body = gzip(news_item), .headers = {{"Content-Encoding", "gzip"}}},
       ok(news_answer)},
      {"news without items", "fetch_news_feed", {.body = ""}, ok("[]")},
      {"news on one line gives no items",
       "fetch_news_feed",
       {.body = "<rss><channel><item><title>A</title></item></channel></rss>"},
       ok("[]")},
      {"news from an HTML page",
       "fetch_news_feed",
       {.content_type = "text/html", .body = "<html><title>Forum</title></html>"},
       ok("[]")},
      {"news 404",
       "fetch_news_feed",
       {.status = 404, .body = news_item},
       err("Server returned status: 404 Not Found")},
      {"news 500",
       "fetch_news_feed",
       {.status = 500, .body = news_item},
       err("Server returned status: 500 Internal Server Error")},
      // A failure once the head has arrived is a failure to read, not to fetch.
      {"news with a broken gzip body",
       "fetch_news_feed",
       {.body = "this is not gzip", .headers = {{"Content-Encoding", "gzip"}}},
       err("Failed to read response: error decoding response body for url (" + news_url() + ")")},
      {"news cut short",
       "fetch_news_feed",
       {.body = news_item, .mode = BodyMode::CutShort},
       err("Failed to read response: request or response body error for url (" + news_url() + ")")},
      {"player count not JSON is still answered",
       "fetch_player_count",
       {.content_type = "text/html", .body = "<html>down for maintenance</html>"},
       ok("<html>down for maintenance</html>")},
      {"player count gzip-encoded",
       "fetch_player_count",
       {.content_type = "application/json",
        .body = gzip("{\"players\":7}"),
        .headers = {{"Content-Encoding", "gzip"}}},
       ok("{\"players\":7}")},
      {"player count 503",
       "fetch_player_count",
       {.status = 503, .content_type = "application/json", .body = "{\"players\":0}"},
       err("Server returned status: 503 Service Unavailable")},
      {"player count status without a phrase",
       "fetch_player_count",
       {.status = 599},
       err("Server returned status: 599 <unknown status code>")},
      {"player count cut short",
       "fetch_player_count",
       {.body = "{\"players\":", .mode = BodyMode::CutShort},
       err("Failed to read response: request or response body error for url (" + stats_url() +
           ")")},
      {"file server 200", "check_server_connection", {.status = 200, .body = "ok"}, ok(true)},
      {"file server 204", "check_server_connection", {.status = 204}, ok(true)},
      {"file server 404", "check_server_connection", {.status = 404}, ok(false)},
      {"file server 500", "check_server_connection", {.status = 500}, ok(false)},
      // The status alone answers: a body that never ends is never read.
      {"file server 200 with an endless body",
       "check_server_connection",
       {.status = 200, .mode = BodyMode::Endless},
       ok(true)},
      {"file server 503 with an endless body",
       "check_server_connection",
       {.status = 503, .mode = BodyMode::Endless},
       ok(false)},
      {"file server with a broken gzip body",
       "check_server_connection",
       {.status = 200, .body = "this is not gzip", .headers = {{"Content-Encoding", "gzip"}}},
       ok(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script per case also resets the request count.
    script(c.script);
    // Well under the file-server client's 300 s: a check that read the endless body would
    // never answer in time.
    EXPECT_EQ(outcome(runner().call(c.cmd, Json::object(), 30s)), c.want);
    // Exactly one request per command: no retry follows an error status or a broken body.
    EXPECT_EQ(seen().size(), 1u);
  }
}

TEST_F(PortalTest, ClientsAskForGzipAndReachTheirHosts) {
  struct Case {
    std::string cmd;
    std::string host;
    std::string target;
  };
  const std::string files = files_url();
  const std::vector<Case> cases = {
      {"fetch_news_feed", std::string(profile::kForumHost), kNewsPath},
      {"fetch_player_count", std::string(profile::kStatsHost),
       std::string(kStatsPath) + "?server=quellmoor"},
      {"check_server_connection", std::string(profile::kDownloadHost), kFilesPath},
  };
  // Ties the configured file-server URL to the host and path this server is checked against.
  ASSERT_EQ(files, "https://" + std::string(profile::kDownloadHost) + kFilesPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Any body does; only the request that arrived is checked.
    script({.body = "{}"});
    runner().call(c.cmd);
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, c.host);
    EXPECT_EQ(requests[0].target, c.target);
    // Every client advertises gzip, which the gzip-encoded cases depend on.
    EXPECT_NE(requests[0].accept_encoding.find("gzip"), std::string::npos);
  }
}

TEST(PortalUnreachable, EveryCommandRejectsWithTheClientText) {
  RefusedPort refused;
  HeadlessRunner runner(RunnerOptions{.server_port = refused.port()});
  const std::string sending = "error sending request for url (";
  // The news and player count errors add their own prefix to the client text, while the
  // file-server check answers with the client text alone.
  EXPECT_EQ(outcome(runner.call("fetch_news_feed")),
            err("Failed to fetch news feed: " + sending + news_url() + ")"));
  EXPECT_EQ(outcome(runner.call("fetch_player_count")),
            err("Failed to fetch player count: " + sending + stats_url() + ")"));
  EXPECT_EQ(outcome(runner.call("check_server_connection")), err(sending + files_url() + ")"));
}

TEST_F(PortalTest, NewsFeedGivesUpOnAStalledServerAfterItsTimeout) {
  script({.body = "<item>\n<title>late</title>\n</item>\n", .stall = true});
  const auto start = std::chrono::steady_clock::now();
  // The call's own limit of 60 s is longer than the client's timeout, so the answer comes from the
  // client giving up.
  const Json answer = runner().call("fetch_news_feed", Json::object(), 60s);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // A request the server received but never answered counts as a failure to send, not to read.
  EXPECT_EQ(outcome(answer),
            err("Failed to fetch news feed: error sending request for url (" + news_url() + ")"));
  // 10 s for the whole request; the server had it and still held it when the client gave up.
  EXPECT_GE(elapsed, 8s);
  EXPECT_EQ(seen().size(), 1u);
  // The server is still holding the request, so the client ended the wait, not the server.
  EXPECT_EQ(holding(), 1);
}

}  // namespace
}  // namespace kavo::testing
