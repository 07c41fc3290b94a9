// HTTP requests of the page through the shell: the allow-list's five patterns and everything it
// refuses, and real requests against the local HTTPS server with the test CA (redirects, sizes,
// headers).

#include "shell_calls/shell_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/service_profile.h"
#include "shell_calls/http_allow_list.h"
#include "support/tls_server.h"

namespace kavo::shell_calls {
namespace {

// Builds an https address from a host and a path, with "/" as the default path.
std::string https(std::string_view host, std::string_view path = "/") {
  return "https://" + std::string(host) + std::string(path);
}

TEST(ShellHttpAllowList, AllowsTheFivePatterns) {
  const std::vector<std::string> allowed = {
      https(profile::kWebHost, "/api/news?lang=en"),
      https(profile::kDownloadHost, "/files/V7Game/f1.bin"),
      "https://forum.kavo.example/",  // any subdomain of the web domain
      "https://a.b.c.kavo.example/deep/path",
      https(profile::kGameSite, "/"),  // a subdomain of the game-site domain
      "https://shop.quellmoor.example/x",
      "https://support.brightfold.example/ticket",  // a subdomain of the maker's domain
      "HTTPS://LAUNCHER.KAVO.EXAMPLE/News",         // scheme and host in any case
      "https://launcher.kavo.example:443/explicit-default-port",
      "https://launcher.kavo.example",  // the path "/" is implied
      "https://xn--bcher-kva.kavo.example/",
      "https://bücher.kavo.example/",  // the parser gives it as punycode
  };
  for (const std::string& url : allowed) {
    // On refusal, Status carries the reason, which is printed next to the URL that got it.
    Status verdict = shell_http_allows(url);
    EXPECT_TRUE(verdict.has_value()) << url << ": " << verdict.error();
  }
}

TEST(ShellHttpAllowList, RefusesEverythingElse) {
  struct Case {
    std::string name;
    std::string url;
    std::string reason;  // the end of the refusal text
  };
  // Each reason is appended to the shared prefix in the check below. In the backslash and fragment
  // cases the host ends before the at sign, so the parsed host is evil.example. The number-only
  // host is reported in dotted form, as its expected text shows.
  const std::vector<Case> cases = {
      {"http", "http://launcher.kavo.example/", "only https addresses are allowed"},
      {"http to the download host", "http://dl.brightfold.example/x",
       "only https addresses are allowed"},
      {"websocket", "wss://launcher.kavo.example/", "only https addresses are allowed"},
      {"ftp", "ftp://dl.brightfold.example/x", "only https addresses are allowed"},
      {"file", "file:///etc/passwd", "only https addresses are allowed"},
      {"data", "data:text/plain,hi", "only https addresses are allowed"},
      {"javascript", "javascript:alert(1)", "only https addresses are allowed"},
      {"another host", "https://evil.example/", "host 'evil.example' is not allowed"},
      {"the web domain itself", "https://kavo.example/", "host 'kavo.example' is not allowed"},
      {"the maker's domain itself", "https://brightfold.example/",
       "host 'brightfold.example' is not allowed"},
      {"the game-site domain itself", "https://quellmoor.example/",
       "host 'quellmoor.example' is not allowed"},
      {"a name that only ends alike", "https://evilkavo.example/",
       "host 'evilkavo.example' is not allowed"},
      {"an allowed name under another domain", "https://launcher.kavo.example.evil.example/",
       "host 'launcher.kavo.example.evil.example' is not allowed"},
      {"a trailing dot", "https://launcher.kavo.example./",
       "host 'launcher.kavo.example.' is not allowed"},
      {"an empty label", "https://.kavo.example/", "host '.kavo.example' is not allowed"},
      {"user name before an allowed host", "https://user@launcher.kavo.example/",
       "user information is not allowed"},
      {"user and password", "https://u:p@launcher.kavo.example/",
       "user information is not allowed"},
      {"allowed name as user information", "https://launcher.kavo.example@evil.example/",
       "user information is not allowed"},
      {"backslash ends the host", "https://evil.example\\@launcher.kavo.example/",
       "host 'evil.example' is not allowed"},
      {"fragment before the at sign", "https://evil.example#@launcher.kavo.example/",
       "host 'evil.example' is not allowed"},
      {"another port", "https://launcher.kavo.example:8443/", "only the default port is allowed"},
      {"port 80", "https://launcher.kavo.example:80/", "only the default port is allowed"},
      {"IPv4", "https://127.0.0.1/", "host '127.0.0.1' is not allowed"},
      {"IPv4 written as a number", "https://2130706433/", "host '127.0.0.1' is not allowed"},
      {"IPv6", "https://[::1]/", "host '[::1]' is not allowed"},
      {"localhost", "https://localhost/", "host 'localhost' is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status verdict = shell_http_allows(c.url);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(),
              "URL '" + c.url + "' is not on the shell's HTTP allow-list: " + c.reason);
  }
  // These fail at parsing, not at the list: empty, no scheme, scheme-relative, no host, and a port
  // above 65535. Each gets the "Invalid URL" prefix.
  for (std::string unparsable : {"", "launcher.kavo.example/x", "//launcher.kavo.example/",
                                 "https://", "https://launcher.kavo.example:99999/"}) {
    Status verdict = shell_http_allows(unparsable);
    ASSERT_FALSE(verdict.has_value()) << unparsable;
    EXPECT_TRUE(verdict.error().starts_with("Invalid URL '" + unparsable + "': "))
        << verdict.error();
  }
}

// The service's hosts answered by the local HTTPS server; every request it gets is recorded.
class ShellHttp : public ::testing::Test {
 protected:
  // Every route is registered before start(). redirect_clients_here then sends the clients'
  // requests for the service's hosts to this server.
  ShellHttp() {
    auto& r = server_.routes();
    // Runs before any route and returns Unhandled so that routing goes on. It records Host plus
    // path for every request, which is how tests tell whether a request arrived and on which host.
    // The lock is needed because the server handles requests on its own threads.
    r.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req.get_header_value("Host") + req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Sets X-Kavo twice to check how repeated headers are merged. It echoes Cookie and User-Agent,
    // so a request that carried either would show it in the body.
    r.Get("/news", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Kavo", "one");
      res.set_header("X-Kavo", "two");
      res.set_content(
          "Grüße " + req.get_header_value("Cookie") + req.get_header_value("User-Agent"),
          "text/plain; charset=utf-8");
    });
    r.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // The body is ISO-8859-1 bytes, labelled as such in the content type.
      res.set_content(
          "Gr\xFC\xDF"
          "e",
          "text/plain; charset=iso-8859-1");
    });
    // Answers 201 with the custom header, the content type and the body joined by "|", so the test
    // sees exactly what the POST sent.
    r.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Token") + "|" + req.get_header_value("Content-Type") +
                          "|" + req.body,
                      "text/plain");
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Every target breaks exactly one rule of the allow-list, except /to-download-host, which
    // leads to another allowed host.
    auto redirect = [&r](const std::string& path, const std::string& to) {
      r.Get(path, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
    };
    redirect("/to-evil", "https://evil.example/news");
    redirect("/to-http", "http://launcher.kavo.example/news");
    redirect("/to-bare-domain", "https://kavo.example/news");
    redirect("/to-port", "https://launcher.kavo.example:8443/news");
    redirect("/to-download-host", "https://dl.brightfold.example/news");
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 3 MiB sent with a known length, above the 2 MiB bound.
      res.set_content(std::string(3 * 1024 * 1024, 'b'), "application/octet-stream");
    });
    r.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      // No length is sent up front: chunks of 64 KiB go out until the offset reaches 3 MiB, which
      // is 48 chunks, so the bound has to be enforced while the bytes arrive.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 3 * 1024 * 1024) {
                                           sink.done();
                                           return true;
                                         }
                                         std::string chunk(64 * 1024, 'c');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    // Text is sent gzip-compressed: a few KiB on the wire that inflate past the bound.
    r.Get("/inflates", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 * 1024 * 1024, 'z'), "text/plain");
    });
    server_.start();
    server_.redirect_clients_here();
  }

  std::vector<std::string> seen() {
    // Returns a copy taken under the lock, so the test reads a consistent list while server
    // threads may still append to it.
    std::lock_guard lock(mutex_);
    return seen_;
  }

  testing::TlsServer server_;
  // Guards seen_, which the pre-routing handler appends to from the server's threads.
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(ShellHttp, AllowedRequestsReachTheServiceAndAnswerStatusHeadersAndText) {
  auto news = shell_http_fetch(Json{{"url", https(profile::kWebHost, "/news")}});
  ASSERT_TRUE(news.has_value()) << news.error();
  EXPECT_EQ((*news)["status"], 200);
  // No cookie and no user agent of the launcher's own travel with the page's request.
  EXPECT_EQ((*news)["body"], "Grüße ");
  // Both X-Kavo values come back under one lowercase name, joined by ", ".
  EXPECT_EQ((*news)["headers"]["x-kavo"], "one, two");
  EXPECT_EQ((*news)["headers"]["content-type"], "text/plain; charset=utf-8");

  auto latin1 = shell_http_fetch(Json{{"url", https(profile::kGameSite, "/latin1")}});
  ASSERT_TRUE(latin1.has_value()) << latin1.error();
  // The ISO-8859-1 bytes come back as UTF-8 text, the same greeting as the /news route.
  EXPECT_EQ((*latin1)["body"], "Grüße");

  // The page's own headers reach the server unchanged, and the body is sent as given, as the echo
  // shows.
  auto posted =
      shell_http_fetch(Json{{"url", https(profile::kForumHost, "/echo")},
                            {"method", "POST"},
                            {"headers", {{"X-Token", "abc"}, {"Content-Type", "application/json"}}},
                            {"body", R"({"a":1})"}});
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ((*posted)["status"], 201);
  EXPECT_EQ((*posted)["body"], R"(abc|application/json|{"a":1})");

  // A 404 is an answer, not an error: its status and body are returned like any other.
  auto missing = shell_http_fetch(Json{{"url", https(profile::kDownloadHost, "/missing")}});
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["body"], "not here");

  // A redirect to another allowed host is followed. The last recorded request is on the download
  // host.
  auto followed = shell_http_fetch(Json{{"url", https(profile::kWebHost, "/to-download-host")}});
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ((*followed)["status"], 200);
  EXPECT_EQ(seen().back(), std::string(profile::kDownloadHost) + "/news");
}

TEST_F(ShellHttp, RefusedAddressesAreNeverRequested) {
  // Each address breaks one rule or is not a URL at all. The fetch returns exactly the
  // allow-list's own error, and the server records nothing.
  for (std::string url :
       {std::string("http://launcher.kavo.example/news"), std::string("https://kavo.example/news"),
        std::string("https://brightfold.example/news"),
        std::string("https://user@launcher.kavo.example/news"),
        std::string("https://launcher.kavo.example:8443/news"),
        std::string("https://127.0.0.1/news"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto answer = shell_http_fetch(Json{{"url", url}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), shell_http_allows(url).error());
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(ShellHttp, ARedirectMustStayOnTheAllowList) {
  struct Case {
    std::string path;
    std::string refused;  // the hop that is refused
  };
  const std::vector<Case> cases = {
      {"/to-evil", "https://evil.example/news"},
      {"/to-http", "http://launcher.kavo.example/news"},
      {"/to-bare-domain", "https://kavo.example/news"},
      {"/to-port", "https://launcher.kavo.example:8443/news"},
  };
  // The first hop is made and recorded. Its Location is then checked and refused with the list's
  // text for that URL, so the last recorded request is still the first hop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = shell_http_fetch(Json{{"url", https(profile::kWebHost, c.path)}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), shell_http_allows(c.refused).error());
    EXPECT_EQ(seen().back(), std::string(profile::kWebHost) + c.path) << "the hop was not made";
  }
}

TEST_F(ShellHttp, AnswersBeyondTheBoundAreRefusedWhileTheyStream) {
  // 2097152 is 2 * 1024 * 1024. Each route sends 3 MiB: sized up front, chunked, or small on the
  // wire and only growing once inflated.
  for (std::string path : {"/big", "/big-chunked", "/inflates"}) {
    SCOPED_TRACE(path);
    auto answer = shell_http_fetch(Json{{"url", https(profile::kWebHost, path)}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "the answer is larger than 2097152 bytes");
  }
}

TEST_F(ShellHttp, ArgumentsOutsideTheInterfaceAreRefused) {
  const std::string url = https(profile::kWebHost, "/echo");
  // Builds a POST to /echo, with the given keys added or overriding the defaults.
  auto with = [&](Json extra) {
    Json args = {{"url", url}, {"method", "POST"}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
  };
  ShellLimits limits;
  Json many = Json::object();
  // i runs from 0 up to max_request_headers inclusive, one header more than the bound. With the
  // default of 32, that makes 33.
  for (size_t i = 0; i <= limits.max_request_headers; ++i) many["X-" + std::to_string(i)] = "v";
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  const std::string prefix = "invalid args `";
  // The header cases cover names the page may not set (matched regardless of case, as "cookie"
  // shows), names that are not valid header tokens, values holding CR LF, and the length and count
  // bounds.
  const std::vector<Case> cases = {
      {"no url", Json::object(),
       "invalid args `url` for command `http.fetch`: command http.fetch missing required key url"},
      {"url not a text", Json{{"url", 7}},
       "invalid args `url` for command `http.fetch`: invalid type: integer `7`, expected a string"},
      {"another method", with({{"method", "DELETE"}}),
       "invalid args `method` for command `http.fetch`: only \"GET\" and \"POST\" are offered"},
      {"method in lower case", with({{"method", "post"}}),
       "invalid args `method` for command `http.fetch`: only \"GET\" and \"POST\" are offered"},
      {"a body on a GET", Json{{"url", url}, {"body", "x"}},
       "invalid args `body` for command `http.fetch`: only a POST has a body"},
      {"a body that is not text", with({{"body", Json::object()}}),
       "invalid args `body` for command `http.fetch`: invalid type: map, expected a string"},
      {"a body beyond the bound", with({{"body", std::string(1024 * 1024 + 1, 'x')}}),
       "invalid args `body` for command `http.fetch`: longer than 1048576 bytes"},
      {"headers not an object", with({{"headers", Json::array({"Host: evil.example"})}}),
       "invalid args `headers` for command `http.fetch`: invalid type: sequence, expected an "
       "object"},
      {"Host", with({{"headers", {{"Host", "evil.example"}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"Host\" cannot be set"},
      {"Cookie", with({{"headers", {{"cookie", "session=1"}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"cookie\" cannot be set"},
      {"Content-Length", with({{"headers", {{"Content-Length", "0"}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"Content-Length\" cannot be "
       "set"},
      {"Transfer-Encoding", with({{"headers", {{"Transfer-Encoding", "chunked"}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"Transfer-Encoding\" cannot "
       "be set"},
      {"a proxy header", with({{"headers", {{"Proxy-Authorization", "Basic x"}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"Proxy-Authorization\" "
       "cannot be set"},
      {"a name with a blank", with({{"headers", {{"X Kavo", "1"}}}}),
       "invalid args `headers` for command `http.fetch`: \"X Kavo\" is not a header name"},
      {"a name with a colon", with({{"headers", {{"Host:", "x"}}}}),
       "invalid args `headers` for command `http.fetch`: \"Host:\" is not a header name"},
      {"a line break in a value", with({{"headers", {{"X-Kavo", "1\r\nHost: evil.example"}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"X-Kavo\" holds a line break "
       "or NUL"},
      {"a value that is not text", with({{"headers", {{"X-Kavo", 1}}}}),
       "invalid args `headers` for command `http.fetch`: header \"X-Kavo\": invalid type: "
       "integer `1`, expected a string"},
      {"a header beyond the bound", with({{"headers", {{"X-Kavo", std::string(9000, 'v')}}}}),
       "invalid args `headers` for command `http.fetch`: the header \"X-Kavo\" is longer than "
       "8192 bytes"},
      {"too many headers", with({{"headers", many}}),
       "invalid args `headers` for command `http.fetch`: more than 32 headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = shell_http_fetch(c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
  }
  // No case reaches the server: all arguments are checked before any request is made.
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace kavo::shell_calls
