// The HTTP client against a real local HTTPS server: policy settings on the wire, cookies,
// response heads, body decoding, the error texts by phase, timeouts, stops and redirects.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "http/client.h"
#include "http/errors.h"
#include "http/policy.h"
#include "http/trusted_host.h"
#include "kavo/service_profile.h"
#include "support/gzip.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TlsServer;

// Every test address starts with the profile's download host.
const std::string kBase = "https://" + std::string(profile::kDownloadHost);

std::string url(std::string_view path) {
  return kBase + std::string(path);
}

// Seconds as a double, so timing checks can allow for slack, such as 0.9 for a 1s limit.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client of the given settings; the tests build many, so failing to build ends the test.
Client make_client(ClientSettings settings = {}) {
  // A client that cannot be built is reported as a failure together with its error text.
  auto client = build_client(std::move(settings));
  EXPECT_TRUE(client.has_value()) << client.error();
  return std::move(*client);
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    // Every route is registered before server_.start() at the end of the constructor.
    auto& r = server_.routes();
    // Answers what arrived: the headers the tests look at, the method, the body.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      // Only these six request headers are reported, plus the method and the body.
      Json seen = Json::object();
      for (const char* name :
           {"User-Agent", "Accept", "Accept-Encoding", "Cookie", "X-Token", "Content-Type"})
        if (req.has_header(name)) seen[name] = req.get_header_value(name);
      seen["method"] = req.method;
      seen["body"] = req.body;
      res.set_content(seen.dump(), "application/octet-stream");
    };
    r.Get("/echo", echo);
    r.Post("/echo", echo);
    r.Put("/echo", echo);
    r.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      // The cookie is marked Secure, so it is valid only over HTTPS, which these tests use.
      res.set_header("Set-Cookie", "session=abc123; Path=/; Secure; HttpOnly");
      res.set_content("ok", "text/plain");
    });
    r.Get("/not-found", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<h1>no such page</h1>", "text/html");
    });
    r.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The number in the path becomes the response status, which lets one route serve any status.
      res.status = std::stoi(req.matches[1]);
      res.set_content("status page", "text/plain");
    });
    r.Get("/ranges/bytes", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Accept-Ranges", "bytes");
      res.set_content("x", "application/octet-stream");
    });
    r.Get("/ranges/none", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Accept-Ranges", "none");
      res.set_content("x", "application/octet-stream");
    });
    r.Get("/ranges/absent", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("x", "application/octet-stream");
    });
    // Text types are gzip-compressed by the server whenever the client offers gzip.
    r.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'k'), "text/plain");
    });
    r.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "application/octet-stream");
    });
    r.Get("/bad-gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content("this is not gzip data at all", "application/octet-stream");
    });
    r.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xe9 cr\xe8me", "text/plain; charset=ISO-8859-1");
    });
    r.Get("/quoted-latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xe9", "text/plain; format=flowed; charset=\"iso-8859-1\"");
    });
    r.Get("/utf8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xc3\xa9", "text/plain");
    });
    r.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "a\xff"
          "b",
          "text/plain; charset=utf-8");
    });
    r.Get("/stall-head", [&](const httplib::Request&, httplib::Response& res) {
      // The handler stalls before setting any content, so no response head is sent while it holds.
      hold();
      res.set_content("late", "text/plain");
    });
    r.Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](size_t offset, httplib::DataSink& sink) {
                                         // The first call sends "abc". The next one stalls, and
                                         // then returning false ends the response.
                                         if (offset == 0) return sink.write("abc", 3);
                                         hold();
                                         return false;
                                       });
    });
    r.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes but writes only 10 before ending.
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;  // hangs up 90 bytes short
                               });
    });
    r.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      // Counted on entry, so stalls_reached sees the request as soon as it arrives.
      ++stalls_;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [&, until = Clock::now() + kHangGuard](size_t, httplib::DataSink& sink) {
            // A 16 KiB chunk every millisecond. Sending stops when the test releases it, the guard
            // passes, or the write fails.
            static const std::string chunk(16384, 'e');
            std::this_thread::sleep_for(1ms);
            // Reaching the guard means no client ended the transfer, so the server gave up on its
            // own.
            if (Clock::now() > until) ++server_gave_up_;
            return !released_ && Clock::now() <= until && sink.write(chunk.data(), chunk.size());
          });
    });
    // A small gzip body that inflates to 256 MiB of zeros, made as it is sent.
    r.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      struct Bomb {
        testing::GzipStream stream;
        // 256 pieces of 1 MiB of zeros, which is where the 256 MiB comes from.
        int pieces_left = 256;
      };
      auto bomb = std::make_shared<Bomb>();
      res.set_header("Content-Encoding", "gzip");
      res.set_chunked_content_provider(
          "application/octet-stream", [bomb](size_t, httplib::DataSink& sink) {
            static const std::string zeros(1 << 20, '\0');
            // With post-decrement, the first 256 calls add a piece. The 257th call ends the gzip
            // stream and calls done.
            bool more = bomb->pieces_left-- > 0;
            std::string bytes = more ? bomb->stream.add(zeros) : bomb->stream.finish();
            if (!sink.write(bytes.data(), bytes.size())) return false;
            if (!more) sink.done();
            return true;
          });
    });
    r.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      // 100,000 bytes of uncompressed data, so the announced length is the real body size.
      res.set_content(std::string(100'000, 'd'), "application/octet-stream");
    });
    r.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // /redirect/N redirects to /redirect/N-1 until it reaches 0, which answers "arrived". So
      // /redirect/10 takes 10 hops and /redirect/11 takes 11.
      int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "application/octet-stream");
      res.set_redirect("/redirect/" + std::to_string(left - 1), 302);
    });
    r.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      // Points to the same host and path over plain http.
      res.set_redirect("http://" + std::string(profile::kDownloadHost) + "/binary", 302);
    });
    r.Get("/to-host", [](const httplib::Request& req, httplib::Response& res) {
      // The target host comes from the query, so a test can pick a trusted or an untrusted one.
      res.set_redirect("https://" + req.get_param_value("host") + "/landing", 302);
    });
    r.Get("/landing", [&](const httplib::Request&, httplib::Response& res) {
      // Counting hits shows whether a refused redirect still reached the landing page.
      ++landing_hits_;
      res.set_content("landed", "application/octet-stream");
    });
    auto redirect_to_echo = [](const httplib::Request& req, httplib::Response& res) {
      // The redirect code comes from the path, so one route covers 302, 303, 307 and 308.
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    };
    r.Post(R"(/redirect-to-echo/(\d+))", redirect_to_echo);
    r.Put(R"(/redirect-to-echo/(\d+))", redirect_to_echo);
    // The same server under another of the profile's names: another origin.
    r.Post(R"(/redirect-elsewhere/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("https://" + std::string(profile::kGameSite) + "/echo",
                       std::stoi(req.matches[1]));
    });
    server_.start();
    // Called after start.
    server_.redirect_clients_here();
  }

  // Handlers that stall end here, so the server can stop.
  ~HttpClientTest() override { released_ = true; }

  // Holds a request until the test ends; only a client that hangs sees the server give up.
  void hold() {
    // Counted before waiting, so stalls_reached can see that the request has arrived.
    ++stalls_;
    auto until = Clock::now() + kHangGuard;
    while (!released_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // If the loop ended without a release, the guard ran out.
    if (!released_) ++server_gave_up_;
  }
  // Waits until `count` requests in all have reached their stall.
  bool stalls_reached(int count) {
    // Polls every millisecond, bounded by the same guard as the stalls.
    auto until = Clock::now() + kHangGuard;
    while (stalls_ < count && Clock::now() < until) std::this_thread::sleep_for(1ms);
    // Returns false if the guard ran out before `count` stalls were reached.
    return stalls_ >= count;
  }

  // Far longer than any limit under test: a client whose own limit or stop works never meets it.
  const std::chrono::milliseconds kHangGuard = testing::scaled(60s);
  // Set by the destructor. Every stalling handler checks it.
  std::atomic<bool> released_{false};
  std::atomic<int> stalls_{0};          // requests that reached their stall
  std::atomic<int> server_gave_up_{0};  // stalls that ended at the guard, not by the client
  std::atomic<int> landing_hits_{0};
  TlsServer server_;
};

// Only the account client sends a User-Agent, and only the player-count client asks for JSON.
// Every client offers gzip.
TEST_F(HttpClientTest, EachClientSendsItsOwnHeaders) {
  struct Case {
    const char* name;
    ClientUse use;
    const char* user_agent;  // null: none sent
    const char* accept;
  };
  const std::vector<Case> cases = {
      {"account", ClientUse::Account, "Kavo Game Launcher", "*/*"},
      {"news feed", ClientUse::NewsFeed, nullptr, "*/*"},
      {"player count", ClientUse::PlayerCount, nullptr, "application/json"},
      {"file-server check", ClientUse::FileServerCheck, nullptr, "*/*"},
      {"launcher download", ClientUse::LauncherDownload, nullptr, "*/*"},
      {"server file list", ClientUse::ServerFileList, nullptr, "*/*"},
      {"game downloads", ClientUse::GameDownloads, nullptr, "*/*"},
      {"token exchange", ClientUse::TokenExchange, nullptr, "*/*"},
      {"server list", ClientUse::ServerList, nullptr, "*/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // build_client_for builds the client that belongs to each use.
    auto client = build_client_for(c.use);
    ASSERT_TRUE(client) << client.error();
    auto response = fetch(*client, {.url = url("/echo")});
    ASSERT_TRUE(response) << response.error();
    auto seen = Json::parse(response->body);
    // A null user_agent means the header must be absent, not empty.
    if (c.user_agent)
      EXPECT_EQ(seen.value("User-Agent", ""), c.user_agent);
    else
      EXPECT_FALSE(seen.contains("User-Agent")) << seen.dump();
    EXPECT_EQ(seen.value("Accept", ""), c.accept);
    EXPECT_EQ(seen.value("Accept-Encoding", ""), "gzip");
  }
}

// Header names match without regard to case: the lowercase "accept" replaces the client's own
// Accept, and identity replaces gzip.
TEST_F(HttpClientTest, RequestHeadersReplaceTheClientsOwn) {
  auto client = make_client(client_settings(ClientUse::PlayerCount));
  auto response =
      fetch(client, {.url = url("/echo"),
                     .headers = {{"accept", "text/plain"}, {"Accept-Encoding", "identity"}}});
  ASSERT_TRUE(response) << response.error();
  auto seen = Json::parse(response->body);
  EXPECT_EQ(seen.value("Accept", ""), "text/plain");
  EXPECT_EQ(seen.value("Accept-Encoding", ""), "identity");
}

// Each client from build_http_client has its own cookie store. The news client is built without
// one.
TEST_F(HttpClientTest, CookiesStayWithTheClientAndItsCopies) {
  auto account = build_http_client();
  ASSERT_TRUE(account) << account.error();
  auto other_account = build_http_client();
  ASSERT_TRUE(other_account) << other_account.error();
  auto news = make_client(client_settings(ClientUse::NewsFeed));

  // Both clients receive the Set-Cookie.
  for (Client* client : {&*account, &news}) {
    auto set = fetch(*client, {.url = url("/set-cookie")});
    ASSERT_TRUE(set) << set.error();
  }

  auto cookie_seen = [](const Client& client) -> std::string {
    auto response = fetch(client, {.url = url("/echo")});
    if (!response) return "error: " + response.error();
    return Json::parse(response->body).value("Cookie", "");
  };
  // The cookie goes back without its attributes.
  EXPECT_EQ(cookie_seen(*account), "session=abc123");

  // Copies used at once from several threads all carry the store.
  std::vector<std::string> seen(6);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i, copy = *account] {
        // Three rounds per thread keep requests from different copies overlapping.
        for (int round = 0; round < 3; ++round) seen[i] = cookie_seen(copy);
      });
  }
  for (const auto& cookie : seen) EXPECT_EQ(cookie, "session=abc123");

  EXPECT_EQ(cookie_seen(*other_account), "");  // a new account client starts empty
  EXPECT_EQ(cookie_seen(news), "");            // and a client without a store keeps nothing
}

// A 404 is not a failure for http_get: the status and body come back, and checking the status is
// left to the caller.
TEST_F(HttpClientTest, HttpGetAnswersAnyStatusWithItsBody) {
  auto client = build_http_client();
  ASSERT_TRUE(client) << client.error();
  auto response = http_get(*client, url("/not-found"), std::nullopt);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "<h1>no such page</h1>");
}

// accepts_ranges is true only for an Accept-Ranges value of exactly "bytes". "none", or no header
// at all, gives false.
TEST_F(HttpClientTest, AcceptsRangesOnlyWhenTheServerSaysBytes) {
  struct Case {
    const char* path;
    bool want;
  };
  auto client = make_client();
  for (const auto& c : std::vector<Case>{
           {"/ranges/bytes", true}, {"/ranges/none", false}, {"/ranges/absent", false}}) {
    SCOPED_TRACE(c.path);
    auto response = http_get(client, url(c.path), std::nullopt);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->accepts_ranges, c.want);
  }
}

// The head keeps the content-encoding of "gzip" while the body arrives decoded. content_length is
// empty for the decoded body, while the plain body keeps its 10.
TEST_F(HttpClientTest, GzipBodiesAreDecodedAndHaveNoLength) {
  auto client = make_client();
  auto gzip = fetch(client, {.url = url("/text")});
  ASSERT_TRUE(gzip) << gzip.error();
  EXPECT_EQ(gzip->head.header("content-encoding").value_or(""), "gzip");
  EXPECT_EQ(gzip->body, std::string(5000, 'k'));
  EXPECT_EQ(gzip->head.content_length, std::nullopt);

  auto plain = fetch(client, {.url = url("/binary")});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->body, "0123456789");
  EXPECT_EQ(plain->head.content_length, 10u);
}

TEST_F(HttpClientTest, BrokenGzipIsADecodeError) {
  auto client = make_client();
  auto response = fetch(client, {.url = url("/bad-gzip")});
  ASSERT_FALSE(response);
  // A gzip header on a body that is not gzip gives the decode-phase error text with the URL.
  EXPECT_EQ(response.error(), "error decoding response body for url (" + url("/bad-gzip") + ")");
}

// body_text converts ISO-8859-1 to UTF-8, whether the charset is quoted or not, in any letter
// case, and after other parameters. Without a charset, the body is read as UTF-8. An invalid byte
// is replaced rather than dropped, and the text around it is kept.
TEST_F(HttpClientTest, BodyTextFollowsTheCharset) {
  struct Case {
    const char* path;
    std::string want;
  };
  auto client = make_client();
  for (const auto& c : std::vector<Case>{{"/latin1", "caf\xc3\xa9 cr\xc3\xa8me"},
                                         {"/quoted-latin1", "caf\xc3\xa9"},
                                         {"/utf8", "caf\xc3\xa9"},
                                         {"/bad-utf8",
                                          "a\xef\xbf\xbd"
                                          "b"}}) {
    SCOPED_TRACE(c.path);
    auto response = fetch(client, {.url = url(c.path)});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(body_text(*response), c.want);
  }
}

// check_status fails for codes from 400 to 599, with "client" for 4xx and "server" for 5xx. The
// reason phrase is included when it is known. 599 has none in the error text, while status_display
// adds "<unknown status code>".
TEST_F(HttpClientTest, StatusErrorTexts) {
  struct Case {
    uint16_t status;
    std::string want;
  };
  auto client = make_client();
  for (const auto& c : std::vector<Case>{
           {404, "HTTP status client error (404 Not Found) for url ("},
           {416, "HTTP status client error (416 Range Not Satisfiable) for url ("},
           {418, "HTTP status client error (418 I'm a teapot) for url ("},
           {503, "HTTP status server error (503 Service Unavailable) for url ("},
           {599, "HTTP status server error (599) for url ("},
       }) {
    SCOPED_TRACE(c.status);
    std::string address = url("/status/" + std::to_string(c.status));
    // The request itself succeeds. The status is judged separately by check_status.
    auto response = fetch(client, {.url = address});  // a status is not a failure of the request
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(response->head.status, c.status);
    auto checked = check_status(response->head.status, response->head.url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.want + address + ")");
  }
  // 399 and 600 lie outside the failing range, so both pass.
  EXPECT_TRUE(check_status(399, "x"));
  EXPECT_TRUE(check_status(600, "x"));
  EXPECT_EQ(status_display(404), "404 Not Found");
  EXPECT_EQ(status_display(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
}

TEST_F(HttpClientTest, AddressesThatAreNotHttpNeverReachTheNetwork) {
  auto client = make_client();
  // Other schemes, a file path and a host containing a space all fail with the send-phase text
  // before anything is sent.
  for (const std::string& bad :
       std::vector<std::string>{"not a url", "ftp://" + std::string(profile::kDownloadHost) + "/x",
                                "file:///etc/passwd", "https://exa mple.com/"}) {
    SCOPED_TRACE(bad);
    auto response = fetch(client, {.url = bad});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "error sending request for url (" + bad + ")");
  }
}

// A CR LF inside a header value would start a new header line. The request is refused with the
// send-phase text.
TEST_F(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  auto client = make_client();
  auto response =
      fetch(client, {.url = url("/echo"), .headers = {{"X-Token", "a\r\nCookie: forged=1"}}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + url("/echo") + ")");
}

// After a 303, the next request is always a GET without a body. A 302 turns a POST into a GET but
// keeps a PUT with its body. 307 and 308 keep both the method and the body. When the body is
// dropped, Content-Type goes with it.
TEST_F(HttpClientTest, BodiesAndTheirRedirects) {
  struct Case {
    const char* name;
    const char* method;
    int redirect;  // 0: none
    const char* want_method;
    bool want_body;
  };
  const std::string body = "{\"a\":1}";
  auto client = make_client();
  for (const auto& c : std::vector<Case>{{"POST", "POST", 0, "POST", true},
                                         {"PUT", "PUT", 0, "PUT", true},
                                         {"303 turns a POST into GET", "POST", 303, "GET", false},
                                         {"303 turns a PUT into GET", "PUT", 303, "GET", false},
                                         {"302 turns a POST into GET", "POST", 302, "GET", false},
                                         {"302 keeps a PUT", "PUT", 302, "PUT", true},
                                         {"307 keeps the POST", "POST", 307, "POST", true},
                                         {"308 keeps the POST", "POST", 308, "POST", true}}) {
    SCOPED_TRACE(c.name);
    // A redirect of 0 means the request goes straight to /echo.
    std::string path = c.redirect ? "/redirect-to-echo/" + std::to_string(c.redirect) : "/echo";
    auto response = fetch(client, {.method = c.method,
                                   .url = url(path),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = body});
    ASSERT_TRUE(response) << response.error();
    auto seen = Json::parse(response->body);
    EXPECT_EQ(seen.value("method", ""), c.want_method);
    EXPECT_EQ(seen.value("body", ""), c.want_body ? body : "");
    EXPECT_EQ(seen.value("Content-Type", ""), c.want_body ? "application/json" : "");
  }

  // A body that a 307 or 308 would send again never goes to another origin; after a 302 or
  // 303 the GET carries none, so that redirect is followed.
  for (int code : {307, 308}) {
    SCOPED_TRACE(code);
    auto refused = fetch(client, {.method = "POST",
                                  .url = url("/redirect-elsewhere/" + std::to_string(code)),
                                  .body = "pass=secret"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "error sending request for url (https://" +
                                   std::string(profile::kGameSite) + "/echo)");
  }
  for (int code : {302, 303}) {
    SCOPED_TRACE(code);
    auto followed = fetch(client, {.method = "POST",
                                   .url = url("/redirect-elsewhere/" + std::to_string(code)),
                                   .body = "pass=secret"});
    ASSERT_TRUE(followed) << followed.error();
    // After a 302 or 303, the request to the other origin is a GET without a body, so it is
    // followed.
    EXPECT_EQ(Json::parse(followed->body).value("method", ""), "GET");
  }

  // A body without a declared type goes without one (no form type of libcurl's own).
  auto untyped = fetch(client, {.method = "POST", .url = url("/echo"), .body = "raw"});
  ASSERT_TRUE(untyped) << untyped.error();
  auto seen = Json::parse(untyped->body);
  EXPECT_EQ(seen.value("body", ""), "raw");
  // The echo reports no Content-Type at all.
  EXPECT_FALSE(seen.contains("Content-Type")) << seen.dump();
}

TEST(HttpClientNetwork, ConnectionRefusedIsARequestError) {
  // A port that was free a moment ago and has nothing listening now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound to port 0, so the system picks a free port, which getsockname then reads.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  // Closing the socket leaves the port with nothing listening.
  close(fd);

  // The overrides send the test's host names to that port and trust the test CA, so the only
  // failure is the refused connection.
  set_network_overrides(NetworkOverrides{.connect_to = testing::connect_to_entries(port),
                                         .ca_file = testing::test_ca().ca_cert.string()});
  // The destructor clears the overrides on every exit, including an ASSERT that fails part way.
  struct Reset {
    ~Reset() { set_network_overrides(std::nullopt); }
  } reset;

  auto client = build_http_client();
  ASSERT_TRUE(client) << client.error();
  auto response = http_get(*client, kBase, std::nullopt);
  ASSERT_FALSE(response);
  // The error shows kBase with a "/" added, the URL as the client sent it.
  EXPECT_EQ(response.error(), "error sending request for url (" + kBase + "/)");
  // Nothing listens there: the host is unreachable, which a timeout never means.
  BodySink ignore;
  EXPECT_EQ(send_classified(*client, {.url = kBase}, ignore).failure, SendFailure::Unreachable);
}

TEST_F(HttpClientTest, TotalTimeoutBeforeTheHeadIsARequestError) {
  ClientSettings settings;
  // A 1s limit on the whole request. The 0.9s check below allows some timer slack.
  settings.total_timeout = 1s;
  auto client = make_client(settings);
  auto start = Clock::now();
  auto response = fetch(client, {.url = url("/stall-head")});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + url("/stall-head") + ")");
  EXPECT_GE(seconds_since(start), 0.9);
  // The server had the request and still held it: the client's limit ended the wait.
  EXPECT_EQ(stalls_, 1);
  EXPECT_EQ(server_gave_up_, 0);

  // The request's own limit overrides the client's.
  auto unlimited = make_client();
  start = Clock::now();
  // The request's timeout of 1s applies even though the client has no limit of its own.
  response = fetch(unlimited, {.url = url("/stall-head"), .timeout = 1s});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + url("/stall-head") + ")");
  EXPECT_GE(seconds_since(start), 0.9);
  // stalls_ counts across the whole test, so the second stalled request brings it to 2.
  EXPECT_EQ(stalls_, 2);
  EXPECT_EQ(server_gave_up_, 0);
}

TEST_F(HttpClientTest, ReadGapAfterTheHeadIsABodyError) {
  ClientSettings settings;
  // read_gap limits the silence between two reads, not the length of the whole transfer.
  settings.read_gap = 1s;
  auto client = make_client(settings);
  std::string body;
  bool head_seen = false;
  // on_head returns true only for status 200, which lets the body continue.
  BodySink sink{.on_head = [&](const ResponseHead& head) { return head_seen = head.status == 200; },
                .on_data = [&](std::string_view chunk) -> Status {
                  body.append(chunk);
                  return {};
                }};
  auto start = Clock::now();
  // send streams the body into the sink and returns the head, or the error of the phase that
  // failed.
  auto head = send(client, {.url = url("/stall-body")}, sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "request or response body error for url (" + url("/stall-body") + ")");
  EXPECT_TRUE(head_seen);
  // The first chunk was delivered before the silence, so the sink holds exactly "abc".
  EXPECT_EQ(body, "abc");
  EXPECT_GE(seconds_since(start), 0.9);
  // The server had sent the first bytes and still held the rest: the gap ended the wait.
  EXPECT_EQ(stalls_, 1);
  EXPECT_EQ(server_gave_up_, 0);

  // Before the head, the same silence is a request error.
  start = Clock::now();
  // The same client's read_gap, before any head arrives, ends the request with the send-phase text
  // instead of the body text.
  auto silent = fetch(client, {.url = url("/stall-head")});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "error sending request for url (" + url("/stall-head") + ")");
  EXPECT_GE(seconds_since(start), 0.9);
  EXPECT_EQ(stalls_, 2);
  EXPECT_EQ(server_gave_up_, 0);
}

TEST_F(HttpClientTest, ConnectionLostMidBodyIsABodyError) {
  auto client = make_client();
  auto response = fetch(client, {.url = url("/truncated")});
  ASSERT_FALSE(response);
  // The connection ends 90 bytes before the announced length, which is a body error, not a short
  // success.
  EXPECT_EQ(response.error(), "request or response body error for url (" + url("/truncated") + ")");
}

// The limit counts what the sink gets, after decoding: a body that inflates past it ends as a
// body error once it passes, and one announced past it is never started.
TEST_F(HttpClientTest, BodyLimitEndsABodyAsSoonAsItPassesIt) {
  auto client = make_client();
  uint64_t received = 0;
  // on_head is left empty, so every head is accepted. `received` counts the bytes after decoding.
  BodySink counting{.on_head = {}, .on_data = [&](std::string_view chunk) -> Status {
                      received += chunk.size();
                      return {};
                    }};
  struct Case {
    const char* path;
    uint64_t limit;
    bool whole;  // false: a body error with at most `limit` bytes handed over
    uint64_t want_received;
  };
  // /bomb stops far below its 256 MiB. For /declared, 100,000 passes with a limit of exactly
  // 100,000 and is refused at 99,999, so the limit is inclusive. /text passes at 5000 even though
  // it arrives compressed, and fails at 4999. want_received is checked only for whole bodies.
  const std::vector<Case> cases = {
      {"/bomb", 4 << 20, false, 0},
      {"/declared", 99'999, false, 0},
      {"/declared", 100'000, true, 100'000},
      {"/text", 5000, true, 5000},  // sent gzip-compressed, counted inflated
      {"/text", 4999, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " limited to " << c.limit);
    received = 0;
    auto head = send(client, {.url = url(c.path), .max_body_bytes = c.limit}, counting);
    if (c.whole) {
      ASSERT_TRUE(head) << head.error();
      EXPECT_EQ(received, c.want_received);
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), body_error(url(c.path)));
      // Even a failed body never hands the sink more than the limit.
      EXPECT_LE(received, c.limit);
    }
  }
  // An announced length past the limit stops before the first byte.
  received = 0;
  // The announced 100,000 is above a limit of 10, so the request ends before the sink gets a byte.
  ASSERT_FALSE(send(client, {.url = url("/declared"), .max_body_bytes = 10}, counting));
  EXPECT_EQ(received, 0u);
}

TEST_F(HttpClientTest, SinkDecidesAtTheHeadAndItsErrorsPassThrough) {
  auto client = make_client();
  int chunks = 0;
  BodySink decline{.on_head = [](const ResponseHead&) { return false; },
                   .on_data = [&](std::string_view) -> Status {
                     ++chunks;
                     return {};
                   }};
  // Declining at the head still counts as success: the head comes back and no body is read.
  auto head = send(client, {.url = url("/endless")}, decline);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(chunks, 0);
  EXPECT_EQ(server_gave_up_, 0) << "the body was read on until the server gave up";

  BodySink failing{.on_head = {},
                   .on_data = [](std::string_view) -> Status { return fail("disk full"); }};
  auto failed = send(client, {.url = url("/endless")}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");

  // The client stays usable after both early ends.
  auto after = fetch(client, {.url = url("/binary")});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, "0123456789");
}

TEST_F(HttpClientTest, StopEndsATransferPromptly) {
  // stalls_ counts across the whole fixture, so each path waits for one more stall than the path
  // before it.
  int stalled = 0;
  for (const char* path : {"/stall-body", "/endless", "/stall-head"}) {
    SCOPED_TRACE(path);
    auto client = make_client();
    std::stop_source stop;
    // Stops once the server has the request and is holding it (or sending on and on).
    std::jthread stopper([&, count = ++stalled] {
      stalls_reached(count);
      stop.request_stop();
    });
    auto response = fetch(client, {.url = url(path)}, stop.get_token());
    ASSERT_FALSE(response);
    // A stop gives "cancelled" in every phase: before the head, during the body, and in an endless
    // body.
    EXPECT_EQ(response.error(), "cancelled");
    EXPECT_EQ(stalls_, stalled);
    EXPECT_EQ(server_gave_up_, 0) << "the server ended the transfer, not the stop";
  }
  auto client = make_client();
  std::stop_source stopped;
  // Already stopped before the fetch, so the request ends with "cancelled" without reaching the
  // server.
  stopped.request_stop();
  auto response = fetch(client, {.url = url("/binary")}, stopped.get_token());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "cancelled");
}

// Callers retry, give up or count the server unreachable by the kind of a failure, never by its
// text, so each way a request ends carries its own kind.
TEST_F(HttpClientTest, EachWayARequestEndsCarriesItsKind) {
  auto plain = make_client();
  auto validating = make_client(client_settings(ClientUse::GameDownloads));
  ClientSettings ruled;
  // A rule that refuses every redirect target.
  ruled.redirect_rule = [](std::string_view) -> Status { return fail("not there"); };
  auto with_rule = make_client(ruled);
  // A default BodySink accepts the head and takes every chunk.
  BodySink take_all;
  BodySink decline{.on_head = [](const ResponseHead&) { return false; }, .on_data = {}};
  BodySink refuse{.on_head = {},
                  .on_data = [](std::string_view) -> Status { return fail("disk full"); }};
  std::stop_source stopped;
  stopped.request_stop();
  // The web host is served locally but is not an allowed domain, so the validating client refuses
  // a redirect to it.
  const std::string untrusted(profile::kWebHost);

  struct Case {
    const char* name;
    const Client& client;
    Request request;
    BodySink& sink;
    // Only the "stopped before sending" case sets stop.
    bool stop = false;
    SendFailure want;
  };
  const std::vector<Case> cases = {
      {"answered", plain, {.url = url("/binary")}, take_all, false, SendFailure::None},
      {"declined at the head", plain, {.url = url("/endless")}, decline, false, SendFailure::None},
      {"a status is an answer",
       plain,
       {.url = url("/not-found")},
       take_all,
       false,
       SendFailure::None},
      {"stopped before sending",
       plain,
       {.url = url("/binary")},
       take_all,
       true,
       SendFailure::Cancelled},
      {"the sink's own error", plain, {.url = url("/binary")}, refuse, false, SendFailure::Sink},
      {"redirect to http", plain, {.url = url("/to-http")}, take_all, false, SendFailure::Refused},
      {"redirect to an untrusted host",
       validating,
       {.url = url("/to-host?host=" + untrusted)},
       take_all,
       false,
       SendFailure::Refused},
      {"redirect the rule refuses",
       with_rule,
       {.url = url("/redirect/1")},
       take_all,
       false,
       SendFailure::Refused},
      {"a body on to another origin",
       plain,
       {.method = "POST", .url = url("/redirect-elsewhere/307"), .body = "pass=secret"},
       take_all,
       false,
       SendFailure::Refused},
      {"too many redirects",
       plain,
       {.url = url("/redirect/11")},
       take_all,
       false,
       SendFailure::Transfer},
      {"not an http address", plain, {.url = "ftp://x/y"}, take_all, false, SendFailure::Transfer},
      {"a header that splits the request",
       plain,
       {.url = url("/echo"), .headers = {{"X-Token", "a\r\nCookie: forged=1"}}},
       take_all,
       false,
       SendFailure::Transfer},
      {"timed out: slow, not unreachable",
       plain,
       {.url = url("/stall-head"), .timeout = 200ms},
       take_all,
       false,
       SendFailure::Transfer},
      {"connection lost mid-body",
       plain,
       {.url = url("/truncated")},
       take_all,
       false,
       SendFailure::Transfer},
      {"undecodable body",
       plain,
       {.url = url("/bad-gzip")},
       take_all,
       false,
       SendFailure::Transfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default stop_token can never be stopped.
    Sent sent = send_classified(c.client, c.request, c.sink,
                                c.stop ? stopped.get_token() : std::stop_token{});
    EXPECT_EQ(sent.failure, c.want) << (sent.head ? "answered" : sent.head.error());
    // A head comes back only when the failure is None. Every other kind carries an error instead.
    EXPECT_EQ(sent.head.has_value(), c.want == SendFailure::None);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOverHttpsOnly) {
  auto client = make_client();
  // Ten hops are followed. head.url is the address of the last hop.
  auto ten = fetch(client, {.url = url("/redirect/10")});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->head.url, url("/redirect/0"));

  // Eleven hops are refused with the send-phase text.
  auto eleven = fetch(client, {.url = url("/redirect/11")});
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("error sending request for url (" + url("/redirect/")))
      << eleven.error();

  // A redirect from https down to http is not followed.
  auto to_http = fetch(client, {.url = url("/to-http")});
  ASSERT_FALSE(to_http);
  EXPECT_TRUE(to_http.error().starts_with("error sending request for url (")) << to_http.error();
}

// A validating client checks every redirect target with validate_url and returns validate_url's
// own error text.
TEST_F(HttpClientTest, ValidatingClientsCheckEveryHop) {
  // The web host is served here (its name is in the test certificate) but is no allowed domain.
  std::string untrusted(profile::kWebHost);
  ASSERT_FALSE(validate_url("https://" + untrusted + "/"));
  std::string trusted(profile::kGameSite);
  ASSERT_TRUE(validate_url("https://" + trusted + "/"));

  auto validating = make_client(client_settings(ClientUse::GameDownloads));
  auto refused = fetch(validating, {.url = url("/to-host?host=" + untrusted)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), validate_url("https://" + untrusted + "/landing").error());
  // The refused redirect never reached /landing.
  EXPECT_EQ(landing_hits_.load(), 0);

  auto allowed = fetch(validating, {.url = url("/to-host?host=" + trusted)});
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->body, "landed");
  EXPECT_EQ(allowed->head.url, "https://" + trusted + "/landing");

  // A client without the rule follows the same redirect.
  auto plain = make_client();
  auto followed = fetch(plain, {.url = url("/to-host?host=" + untrusted)});
  ASSERT_TRUE(followed) << followed.error();
  // Two hits: the allowed fetch and the plain client's fetch. The refused redirect added none.
  EXPECT_EQ(landing_hits_.load(), 2);
}

}  // namespace
}  // namespace kavo::http
