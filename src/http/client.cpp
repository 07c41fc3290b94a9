/*
 * Sends HTTP requests through libcurl, following redirects hop by hop. build_client initialises
 * libcurl once, requires TLS, and gives the client state a share handle for DNS data, and cookies
 * when asked, guarded by per-data locks. send_hops takes a pooled handle, fixes one deadline,
 * merges headers and calls exchange once per hop, checking and following each Location.
 * send_classified, send and fetch wrap that loop with a failure kind, without one, and with the
 * body gathered into memory. The detail helpers read length, range support and charset from
 * response headers.
 */
#include "http/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "http/curl_glue.h"
#include "http/errors.h"
#include "http/trusted_host.h"
#include "http/url.h"

namespace kavo::http {
namespace {

using detail::kLogTarget;

// Every client follows at most this many redirects, each to an https address.
constexpr int kMaxRedirects = 10;

// libcurl's global set-up runs once, before the first client; it is thread-safe from 7.84 on,
// and the function-local static makes the one call race-free on any version.
CURLcode init_libcurl() {
  // A failed result is kept as well, so every later build_client reports the same code.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The user pointer is the ClientState given as CURLSHOPT_USERDATA; there is one lock per kind of
  // shared data, and at throws for a kind the container lacks.
  static_cast<detail::ClientState*>(user)->share_locks.at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<detail::ClientState*>(user)->share_locks.at(data).unlock();
}

#ifdef KAVO_TESTING
// Test-only overrides, read and replaced only under this mutex.
std::mutex g_overrides_mutex;
std::optional<NetworkOverrides> g_overrides;
#endif

// The client's headers, unless the request names the same one, then the request's own.
std::vector<Header> merge_headers(const ClientSettings& settings, const Request& request) {
  // Example: client headers "User-Agent: a", "Accept: b" and request header "accept: c" give
  // "User-Agent: a", "accept: c"; names match ignoring ASCII case, and the request's headers come
  // last.
  std::vector<Header> merged;
  for (const auto& header : settings.headers)
    if (!detail::find_header(request.headers, header.first)) merged.push_back(header);
  merged.insert(merged.end(), request.headers.begin(), request.headers.end());
  return merged;
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  // Removes every header whose name matches any listed name ignoring ASCII case, duplicates
  // included.
  std::erase_if(headers, [&](const Header& h) {
    return std::ranges::any_of(
        names, [&](std::string_view n) { return text::equals_ascii_ignoring_case(h.first, n); });
  });
}

// A Location may be relative to the address that answered; libcurl's URL API resolves it, and
// our own parser gives the address that is checked and requested.
Result<Url> resolve_location(const std::string& base, const std::string& location) {
  // A Location our parser accepts alone is taken as absolute; only otherwise is it joined to the
  // base.
  if (auto absolute = parse_url(location)) return absolute;
  CURLU* resolver = curl_url();
  if (resolver == nullptr) return fail("out of memory");
  char* joined = nullptr;
  CURLUcode rc = curl_url_set(resolver, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK)
    rc = curl_url_set(resolver, CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE);
  if (rc == CURLUE_OK) rc = curl_url_get(resolver, CURLUPART_URL, &joined, 0);
  // The resolver is freed before rc is checked, so it is released on every path; joined is set
  // only on success.
  curl_url_cleanup(resolver);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string text(joined);
  curl_free(joined);
  // The joined text goes through the same parser as an absolute Location, so both are checked
  // alike.
  return parse_url(text);
}

bool same_origin(const Url& a, const Url& b) {
  // Example: http and https of one host differ, as do two ports of one host.
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Lives for the whole program, so a Route that drops its body can point here without dangling.
const std::optional<std::string> kNoBody;

}  // namespace

namespace detail {

// The first match wins; the view points into `headers` and lives only as long as that vector.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers)
    if (text::equals_ascii_ignoring_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<uint64_t> parse_content_length(const std::vector<Header>& headers) {
  // A chunked body's length is unknown; a decoded body's differs from the announced one.
  if (find_header(headers, "transfer-encoding")) return std::nullopt;
  // An empty or "identity" encoding still yields a length; "gzip" yields none.
  if (auto encoding = find_header(headers, "content-encoding");
      encoding && !encoding->empty() && !text::equals_ascii_ignoring_case(*encoding, "identity"))
    return std::nullopt;
  auto value = find_header(headers, "content-length");
  // At most 19 digits always fits: 19 nines is below 2^64, about 1.8e19. Empty values and any
  // non-digit such as "12a" give none.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length;
}

bool parse_accepts_ranges(const std::vector<Header>& headers) {
  auto value = find_header(headers, "accept-ranges");
  if (!value) return false;
  // Only tab and printable ASCII pass; "bytes" is then found as a substring, so "none, bytes"
  // counts as accepting ranges.
  bool visible =
      std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
  return visible && value->find("bytes") != std::string_view::npos;
}

// Example: "text/html; charset=\"UTF-8\"" gives "UTF-8"; parameters without '=' or of another name
// are skipped, and no charset gives an empty text, which body_text decodes as UTF-8.
std::string parse_charset(const std::vector<Header>& headers) {
  auto type = find_header(headers, "content-type");
  if (!type) return {};
  std::string_view rest = *type;
  auto trim = [](std::string_view s) { return text::trim_ascii(s); };
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = trim(rest.substr(0, rest.find(';')));
    auto eq = param.find('=');
    if (eq == std::string_view::npos ||
        !text::equals_ascii_ignoring_case(trim(param.substr(0, eq)), "charset"))
      continue;
    std::string_view value = trim(param.substr(eq + 1));
    // Surrounding double quotes are stripped only when both ends have one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

#ifdef KAVO_TESTING
// Returns a copy taken under the lock.
std::optional<NetworkOverrides> network_overrides() {
  std::lock_guard lock(g_overrides_mutex);
  return g_overrides;
}
#endif

}  // namespace detail

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  return detail::find_header(headers, name);
}

const ClientSettings& Client::settings() const {
  return state_->settings;
}

Result<Client> build_client(ClientSettings settings) {
  if (CURLcode rc = init_libcurl(); rc != CURLE_OK)
    return fail(fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(rc)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A client without TLS is refused outright, since every redirect must go to https.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return fail("libcurl has no TLS support");

  auto state = std::make_shared<detail::ClientState>();
  state->settings = std::move(settings);
  state->share = curl_share_init();
  if (state->share == nullptr) return fail("libcurl could not create a share handle");
  CURLSHcode rc = CURLSHE_OK;
  // Once one option fails, the rest are skipped, so rc keeps the first error.
  auto set = [&](CURLSHoption option, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(state->share, option, value);
  };
  set(CURLSHOPT_LOCKFUNC, lock_share);
  set(CURLSHOPT_UNLOCKFUNC, unlock_share);
  set(CURLSHOPT_USERDATA, static_cast<void*>(state.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // Handles of one client share cookies only when a cookie store is set.
  if (state->settings.cookie_store) set(CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  if (rc != CURLSHE_OK)
    return fail(
        fmt::format("libcurl could not set up a share handle: {}", curl_share_strerror(rc)));
  return Client(std::move(state));
}

namespace {

using detail::Attempt;
using detail::failed;

// One request as it moves from hop to hop.
struct Route {
  Url current;
  std::string method;
  // Points at the caller's Request body or at kNoBody and never owns it, so the Request must
  // outlive the route.
  const std::optional<std::string>* body = nullptr;
  std::vector<Header> headers;
};

// The address a redirect leads to, when the client follows it there.
Attempt<Url> redirect_target(const ClientSettings& settings, const Route& route,
                             const std::string& location) {
  // The checks run in order: resolve, the trusted-host rule when asked, the caller's rule, then
  // https; the first failure wins, always as Refused.
  auto next = resolve_location(route.current.href, location);
  if (!next) {
    log::debug(kLogTarget, "{} {}: unusable redirect: {}", route.method, route.current.href,
               next.error());
    // The error names the current address, not the unusable Location.
    return failed(SendFailure::Refused, request_error(route.current.href));
  }
  if (settings.validate_redirects) {
    if (auto trusted = validate_url(next->href); !trusted)
      return failed(SendFailure::Refused, std::move(trusted.error()));
  }
  if (settings.redirect_rule) {
    if (auto allowed = settings.redirect_rule(next->href); !allowed)
      return failed(SendFailure::Refused, std::move(allowed.error()));
  }
  if (next->scheme != "https") {
    log::debug(kLogTarget, "{} {}: refused a redirect to {}", route.method, route.current.href,
               next->href);
    return failed(SendFailure::Refused, request_error(next->href));
  }
  return std::move(*next);
}

// Moves the route on to `next` after a redirect of `status`.
Attempt<void> follow(Route& route, uint16_t status, Url next) {
  // As browsers do: 303 turns into a GET, and so do 301 and 302 after a POST; the body and
  // its description are not sent again.
  if ((status == 303 && route.method != "HEAD") ||
      ((status == 301 || status == 302) && route.method == "POST")) {
    route.method = "GET";
    route.body = &kNoBody;
    drop_headers(route.headers,
                 {"content-type", "content-length", "content-encoding", "transfer-encoding"});
  }
  // Credentials meant for one origin do not travel to another, and neither does a body
  // that a 307 or 308 would send again (a password form, a token).
  if (!same_origin(route.current, next)) {
    // After the rewrite above the body points at kNoBody, so a POST redirected across origins by
    // 303 is still followed.
    if (route.body->has_value()) {
      log::debug(kLogTarget, "{} {}: refused to send the body on to {}", route.method,
                 route.current.href, next.href);
      return failed(SendFailure::Refused, request_error(next.href));
    }
    drop_headers(route.headers, {"authorization", "cookie", "proxy-authorization"});
  }
  // The current address changes only after same_origin has compared the old one with the new.
  route.current = std::move(next);
  return {};
}

// The request and its redirects, on one handle of the client.
Attempt<ResponseHead> send_hops(const Client& client, const Request& request, BodySink& sink,
                                std::stop_token stop) {
  auto parsed = parse_url(request.url);
  // Only the first request may be plain http; every later hop must be https.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    log::debug(kLogTarget, "{} {}: not an http(s) address: {}", request.method, request.url,
               parsed ? parsed->scheme : parsed.error());
    return failed(SendFailure::Transfer, request_error(request.url));
  }
  // Checked before a handle is taken from the pool.
  if (stop.stop_requested()) return failed(SendFailure::Cancelled, "cancelled");

  detail::ClientState& state = client.state();
  CURL* handle = detail::acquire_handle(state);
  if (handle == nullptr) return failed(SendFailure::Transfer, request_error(parsed->href));
  // Returns the handle to the client on every exit, errors included.
  struct Release {
    detail::ClientState& state;
    CURL* handle;
    ~Release() { detail::release_handle(state, handle); }
  } release{state, handle};

  // The request's timeout replaces the client's; the deadline is fixed once, so it bounds all hops
  // together, not each one.
  auto total = request.timeout ? request.timeout : state.settings.total_timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (total) deadline = std::chrono::steady_clock::now() + *total;

  Route route{.current = std::move(*parsed),
              .method = request.method,
              .body = &request.body,
              .headers = merge_headers(state.settings, request)};
  // With kMaxRedirects at 10, at most 11 exchanges run; an 11th Location ends in failure.
  for (int redirects = 0;; ++redirects) {
    detail::Exchange hop{.method = route.method,
                         .url = route.current.href,
                         .headers = route.headers,
                         .body = route.body,
                         .deadline = deadline,
                         .max_body_bytes = request.max_body_bytes};
    // Failures from exchange pass through with their kind unchanged.
    auto answer = detail::exchange(state, handle, hop, sink, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A response without a Location is the final answer.
    if (!answer->location) return std::move(answer->head);

    if (redirects == kMaxRedirects) {
      log::debug(kLogTarget, "{} {}: more than {} redirects", route.method, route.current.href,
                 kMaxRedirects);
      return failed(SendFailure::Transfer, request_error(route.current.href));
    }
    auto next = redirect_target(state.settings, route, *answer->location);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto followed = follow(route, answer->head.status, std::move(*next)); !followed)
      return std::unexpected(std::move(followed.error()));
    // A stop is noticed between hops as well as inside exchange.
    if (stop.stop_requested()) return failed(SendFailure::Cancelled, "cancelled");
  }
}

}  // namespace

Sent send_classified(const Client& client, const Request& request, BodySink& sink,
                     std::stop_token stop) {
  auto head = send_hops(client, request, sink, std::move(stop));
  // The failure kind is kept beside the plain error text; on success it is None.
  if (!head) return {.head = fail(std::move(head.error().text)), .failure = head.error().kind};
  return {.head = std::move(*head), .failure = SendFailure::None};
}

Result<ResponseHead> send(const Client& client, const Request& request, BodySink& sink,
                          std::stop_token stop) {
  // Drops the failure kind, keeping only the text.
  return send_classified(client, request, sink, std::move(stop)).head;
}

Result<Response> fetch(const Client& client, const Request& request, std::stop_token stop) {
  Response response;
  // No head callback; every chunk is appended to the body in memory.
  BodySink sink{.on_head = {}, .on_data = [&](std::string_view chunk) -> Status {
                  response.body.append(chunk);
                  return {};
                }};
  auto head = send(client, request, sink, std::move(stop));
  // On failure any part of the body received so far is discarded.
  if (!head) return fail(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

std::string body_text(const Response& response) {
  // An empty or unknown charset decodes as UTF-8, with bad bytes replaced.
  return text::decode(response.body, response.head.charset);
}

#ifdef KAVO_TESTING
// Passing nullopt clears the overrides.
void set_network_overrides(std::optional<NetworkOverrides> overrides) {
  std::lock_guard lock(g_overrides_mutex);
  g_overrides = std::move(overrides);
}
#endif

}  // namespace kavo::http
