/*
 * Serves a scripted sign-in website over local HTTP: a form POST that may set an SID cookie, a
 * user page carrying USER_ID, the two launcher endpoints, the token exchange and registration.
 * Each handler first records the request, then answers from the current SiteScript under one
 * mutex, while sessions map SID values to accounts. A login POST bumps a counter and wakes
 * user-page handlers that the script holds back until enough forms arrive. The destructor wakes
 * them too, so none waits out its timeout.
 */
#include "integration/accounts_website.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "kavo/service_profile.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

// Case-insensitive, and false whenever the lengths differ.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The fields of a form body as a browser encodes it ("+" is a blank).
std::map<std::string, std::string> read_form(const std::string& body) {
  // Example: "login=bob&pass=hunter2" gives {login: bob, pass: hunter2}. Pieces without "=" are
  // skipped, and a repeated key keeps its last value. The loop runs while at <= size, so a
  // trailing empty piece is still looked at, and an empty body yields no fields.
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(at, end - at);
    size_t eq = pair.find('=');
    if (eq != std::string::npos)
      fields[httplib::detail::decode_url(pair.substr(0, eq), true)] =
          httplib::detail::decode_url(pair.substr(eq + 1), true);
    at = end + 1;
  }
  return fields;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  // First match wins, and nullopt lets tests tell a missing header from an empty one.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

AccountsWebsite::AccountsWebsite() {
  accounts_["bob"] = {"hunter2", "4711"};
  accounts_["alice"] = {"wonder", "815"};
  accounts_[" bob "] = {"hunter2", "4712"};  // a name with blanks around it
  auto& r = server_.routes();
  r.Post("/login",
         [this](const httplib::Request& req, httplib::Response& res) { on_login(req, res); });
  r.Get("/launcher",
        [this](const httplib::Request& req, httplib::Response& res) { on_user_page(req, res); });
  r.Get("/rest/v1/launcherApi/GetOneTimePass",
        [this](const httplib::Request& req, httplib::Response& res) {
          on_launcher_api(req, res, true);
        });
  r.Get("/rest/v1/launcherApi/GetCharacterCount",
        [this](const httplib::Request& req, httplib::Response& res) {
          on_launcher_api(req, res, false);
        });
  r.Post("/api/auth/launcher-oauth/exchange",
         [this](const httplib::Request& req, httplib::Response& res) {
           record(req);
           std::lock_guard lock(mutex_);
           res.status = script_.exchange_status;
           res.set_content(script_.exchange_body, script_.exchange_content_type);
         });
  r.Post("/api/register", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.status = script_.register_status;
    res.set_content(script_.register_body, "application/json");
  });
  // Anything else is recorded too (redirect targets, stray requests).
  auto other = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    auto page = pages_.find(req.path);
    // Only pages registered by serve are answered, and only on GET; anything else gets a 404.
    if (req.method == "GET" && page != pages_.end()) {
      res.set_content(page->second.second, page->second.first);
      return;
    }
    res.status = 404;
  };
  r.Get(".*", other);
  r.Post(".*", other);
  server_.start();
}

AccountsWebsite::~AccountsWebsite() {
  std::lock_guard lock(mutex_);
  // Wakes any user-page handler held by hold_user_page_for_posts, so it returns instead of waiting
  // out its timeout.
  stopping_ = true;
  posts_changed_.notify_all();
}

std::string AccountsWebsite::register_url() {
  return fmt::format("https://{}/api/register", profile::kGameSite);
}

void AccountsWebsite::script(SiteScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
  // Counting of posted forms restarts with each script.
  posts_ = 0;
}

std::vector<SeenRequest> AccountsWebsite::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void AccountsWebsite::forget_seen() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

std::string AccountsWebsite::session_of(const std::string& user) {
  std::lock_guard lock(mutex_);
  auto it = last_session_.find(user);
  return it == last_session_.end() ? "" : it->second;
}

void AccountsWebsite::record(const httplib::Request& req) {
  SeenRequest seen{.method = req.method,
                   .host = req.get_header_value("Host"),
                   .path = req.path,
                   .body = req.body};
  for (const auto& [name, value] : req.headers) seen.headers.emplace_back(name, value);
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

std::optional<std::string> AccountsWebsite::session_user(const httplib::Request& req) {
  std::string cookie = req.get_header_value("Cookie");
  const std::string name = "SID=";
  auto at = cookie.find(name);
  if (at == std::string::npos) return std::nullopt;
  // Takes the value up to the next ";", or to the end when there is none. Example:
  // "SID=sid0-1a2b3c4d; x=y" gives "sid0-1a2b3c4d".
  std::string value = cookie.substr(at + name.size(), cookie.find(';', at) - at - name.size());
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(value);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void AccountsWebsite::on_login(const httplib::Request& req, httplib::Response& res) {
  record(req);
  std::map<std::string, std::string> form = read_form(req.body);
  std::string user = form["login"];
  std::string pass = form["pass"];
  std::lock_guard lock(mutex_);
  // Every form is counted, good or bad, and waiters are woken to check the count.
  ++posts_;
  posts_changed_.notify_all();
  auto account = accounts_.find(user);
  bool good = account != accounts_.end() && account->second.password == pass;
  // The cookie is set whenever the password matches, even when login_status is scripted; that is
  // how a 404 or 500 on the form still leaves a session.
  if (good && script_.login_sets_cookie) {
    // Unlike anything else the tests see, so a search for it finds only this cookie.
    std::string sid = fmt::format("sid{}-{:08x}", next_session_++, std::random_device()());
    sessions_[sid] = user;
    last_session_[user] = sid;
    res.set_header("Set-Cookie", "SID=" + sid + "; Path=/; Secure; HttpOnly");
  }
  // A scripted status overrides both the redirect and the 401.
  if (script_.login_status) {
    res.status = *script_.login_status;
    res.set_content("<html>sign-in page</html>", "text/html");
  } else if (good) {
    res.status = script_.login_redirect_status;
    res.set_header("Location", script_.login_location);
  } else {
    res.status = 401;
    res.set_content("<html>wrong password</html>", "text/html");
  }
}

void AccountsWebsite::on_user_page(const httplib::Request& req, httplib::Response& res) {
  record(req);
  // Looked up before the lock is taken, since session_user takes mutex_ itself.
  std::optional<std::string> user = session_user(req);
  std::unique_lock lock(mutex_);
  if (script_.hold_user_page_for_posts > 0) {
    // Waits for the count, for shutdown, or until the scaled 30 seconds pass, and the page is
    // served in each case.
    posts_changed_.wait_for(lock, scaled(std::chrono::seconds(30)), [this] {
      return stopping_ || posts_ >= script_.hold_user_page_for_posts;
    });
  }
  // The scripted status applies to every page, signed in or not.
  res.status = script_.user_page_status;
  if (!user) {
    res.set_content("<html>please sign in</html>", "text/html");
  } else if (script_.user_page) {
    res.set_content(*script_.user_page, "text/html");
  } else {
    res.set_content(
        "<html><script>var USER_ID = '" + accounts_[*user].user_no + "';</script></html>",
        "text/html; charset=utf-8");
  }
}

void AccountsWebsite::on_launcher_api(const httplib::Request& req, httplib::Response& res,
                                      bool one_time_pass) {
  record(req);
  std::optional<std::string> user = session_user(req);
  std::lock_guard lock(mutex_);
  if (!user) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
    return;
  }
  if (one_time_pass) {
    res.status = script_.otp_status;
    res.set_content(script_.otp_body.value_or(R"({"otp":"OTP-)" + *user + R"("})"),
                    "application/json");
  } else {
    // The character count gets no scripted status.
    res.set_content(script_.character_count_body, "application/json");
  }
}

void AccountsWebsite::serve(const std::string& path, std::string content_type, std::string body) {
  std::lock_guard lock(mutex_);
  // Served only through the catch-all route, and only for GET.
  pages_[path] = {std::move(content_type), std::move(body)};
}

}  // namespace kavo::testing
