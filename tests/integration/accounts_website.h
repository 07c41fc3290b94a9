#pragma once

// A local stand-in for the service's website, as the sign-in, the token exchange and the
// registration meet it: a form sign-in that sets a session cookie and redirects, the user page
// with the user-number marker, the launcher endpoints for a one-time pass and the character
// count (both need the cookie), the token exchange and a registration endpoint. It records
// every request so tests can look at what was sent.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace kavo::testing {

// What the website received.
struct SeenRequest {
  std::string method;
  std::string host;  // the Host header
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// How the website answers; tests change it between calls.
struct SiteScript {
  // POST /login: 302 to /launcher (or `login_location`) with the session cookie for good
  // credentials; 401 for bad ones, or `login_status` for every sign-in when set.
  std::optional<int> login_status;
  std::string login_location = "/launcher";
  int login_redirect_status = 302;
  bool login_sets_cookie = true;
  // GET /launcher with a session: this page instead of the account's own one when set.
  std::optional<std::string> user_page;
  int user_page_status = 200;
  // Sign-ins hold their user page until this many form posts have arrived (overlap tests).
  int hold_user_page_for_posts = 0;
  // The launcher endpoints (with a session; without one they answer 401).
  int otp_status = 200;
  std::optional<std::string> otp_body;  // default: {"otp":"OTP-<user>"}
  std::string character_count_body = R"({"data":{"char_cnt":"3|2801,3,2802,1"}})";
  // POST /api/auth/launcher-oauth/exchange.
  int exchange_status = 200;
  std::string exchange_body =
      R"({"authKey":"K-1","userName":"bob","userNo":4711,"characterCount":"3|2801,3",)"
      R"("permission":0,"privilege":0})";
  std::string exchange_content_type = "application/json";
  // POST /api/register.
  int register_status = 201;
  std::string register_body = R"({"created":true})";
};

struct SiteAccount {
  std::string password;
  std::string user_no;
};

class AccountsWebsite {
 public:
  // bob / hunter2 is 4711, alice / wonder is 815, " bob " / hunter2 is 4712.
  AccountsWebsite();
  ~AccountsWebsite();

  int port() const { return server_.port(); }
  void script(SiteScript script);
  std::vector<SeenRequest> seen();
  void forget_seen();
  // The session cookie value the sign-in of `user` was given last ("" when none).
  std::string session_of(const std::string& user);

  // Where the registration endpoint lives.
  static std::string register_url();

  // Serves `body` for GET `path` (any host), for the launcher's other services in the tests
  // that reach everything through this one server.
  void serve(const std::string& path, std::string content_type, std::string body);

 private:
  void on_login(const httplib::Request& req, httplib::Response& res);
  void on_user_page(const httplib::Request& req, httplib::Response& res);
  void on_launcher_api(const httplib::Request& req, httplib::Response& res, bool one_time_pass);
  void record(const httplib::Request& req);
  // The signed-in user of the request's session cookie, if any.
  std::optional<std::string> session_user(const httplib::Request& req);

  std::mutex mutex_;
  std::condition_variable posts_changed_;
  int posts_ = 0;
  bool stopping_ = false;
  SiteScript script_;
  std::map<std::string, SiteAccount> accounts_;
  std::map<std::string, std::string> sessions_;  // cookie value -> user
  std::map<std::string, std::string> last_session_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // path -> type, body
  std::vector<SeenRequest> seen_;
  int next_session_ = 1;
  // Declared last: it stops before the state its handlers use goes away.
  TlsServer server_;
};

}  // namespace kavo::testing
