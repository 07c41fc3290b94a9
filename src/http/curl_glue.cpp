#include "http/curl_glue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "http/errors.h"

namespace kavo::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Why a transfer was ended from one of our callbacks rather than by libcurl itself.
enum class Ended {
  No,
  Cancelled,
  ReadGap,
  SinkError,
  HeadDeclined,
  Redirect,
  CallbackFailed,
  TooLarge,  // the body passed the request's limit
};

struct Transfer {
  const ClientSettings& settings;
  BodySink& sink;
  std::stop_token stop;
  std::string_view url;
  std::optional<uint64_t> max_body_bytes;
  uint64_t body_bytes = 0;  // decoded bytes taken so far

  // The head being read. A status line starts a new one: informational (1xx) answers come
  // before the final head, and trailers after it are ignored.
  uint16_t status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  ResponseHead head;
  std::optional<std::string> location;

  Ended ended = Ended::No;
  std::string sink_error;
  // The read-gap clock: restarted by every byte that arrives or leaves.
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
};

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  return text::trim_ascii(s, " \t\r\n");
}

// "HTTP/1.1 200 OK", "HTTP/2 200": the three digits after the first blank.
std::optional<uint16_t> parse_status_line(std::string_view line) {
  auto blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  uint16_t code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = static_cast<uint16_t>(code * 10 + (line[i] - '0'));
  }
  return code;
}

// Ends the head: a redirect stops the transfer here (the hop loop follows it); a final head
// goes to the sink, which may decline the body.
bool finish_head(Transfer& t) {
  ResponseHead head;
  head.status = t.status;
  head.url = std::string(t.url);
  head.headers = std::move(t.headers);
  t.headers.clear();
  head.content_length = parse_content_length(head.headers);
  head.accepts_ranges = parse_accepts_ranges(head.headers);
  head.charset = parse_charset(head.headers);

  if (is_redirect(head.status)) {
    if (auto location = head.header("location")) {
      t.location = std::string(*location);
      t.head = std::move(head);
      t.ended = Ended::Redirect;
      return false;
    }
  }
  t.head = std::move(head);
  t.head_done = true;
  if (t.sink.on_head && !t.sink.on_head(t.head)) {
    t.ended = Ended::HeadDeclined;
    return false;
  }
  // A body announced past the limit is not worth starting.
  if (t.max_body_bytes && t.head.content_length && *t.head.content_length > *t.max_body_bytes) {
    t.ended = Ended::TooLarge;
    return false;
  }
  return true;
}

size_t on_header(char* buffer, size_t size, size_t count, void* data) {
  auto& t = *static_cast<Transfer*>(data);
  size_t length = size * count;
  t.last_activity = Clock::now();
  if (t.head_done) return length;  // trailers
  try {
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      auto status = parse_status_line(line);
      if (!status) {
        t.ended = Ended::CallbackFailed;
        return 0;
      }
      t.status = *status;
      t.headers.clear();
    } else if (line.empty()) {
      if (t.status >= 100 && t.status < 200) {
        t.status = 0;  // an informational answer; the real one follows
        t.headers.clear();
      } else if (!finish_head(t)) {
        return 0;
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous header's value.
      if (!t.headers.empty()) {
        t.headers.back().second += ' ';
        t.headers.back().second += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
    }
    return length;
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "response head handler failed: {}", e.what());
  } catch (...) {
  }
  t.ended = Ended::CallbackFailed;
  return 0;
}

size_t on_body(char* buffer, size_t size, size_t count, void* data) {
  auto& t = *static_cast<Transfer*>(data);
  size_t length = size * count;
  t.last_activity = Clock::now();
  if (t.stop.stop_requested()) {
    t.ended = Ended::Cancelled;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.head_done) return length;
  t.body_bytes += length;
  if (t.max_body_bytes && t.body_bytes > *t.max_body_bytes) {
    t.ended = Ended::TooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.sink.on_data) return length;
  try {
    auto status = t.sink.on_data(std::string_view(buffer, length));
    if (status) return length;
    t.sink_error = std::move(status.error());
    t.ended = Ended::SinkError;
    return CURL_WRITEFUNC_ERROR;
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "response body handler failed: {}", e.what());
  } catch (...) {
  }
  t.ended = Ended::CallbackFailed;
  return CURL_WRITEFUNC_ERROR;
}

// libcurl calls this often while data flows and about once a second while it waits, so a
// stop request or an exceeded read gap ends even a transfer that receives nothing.
int on_progress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(data);
  auto now = Clock::now();
  if (t.stop.stop_requested()) {
    t.ended = Ended::Cancelled;
    return 1;
  }
  if (down != t.seen_down || up != t.seen_up) {
    t.seen_down = down;
    t.seen_up = up;
    t.last_activity = now;
  }
  if (t.settings.read_gap && now - t.last_activity > *t.settings.read_gap) {
    t.ended = Ended::ReadGap;
    return 1;
  }
  return 0;
}

// The host cannot be reached at all: its name does not resolve, or the system has no route to
// it, or nothing listens there. A timeout is not in this class: the host may just be slow.
bool unreachable(CURL* handle, CURLcode rc) {
  if (rc == CURLE_COULDNT_RESOLVE_HOST) return true;
  if (rc != CURLE_COULDNT_CONNECT) return false;
  long os_error = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) != CURLE_OK) return false;
  return os_error == ECONNREFUSED || os_error == ENETUNREACH || os_error == EHOSTUNREACH;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// A value with a line break or NUL would let the caller's text forge headers of its own.
bool is_safe_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Collects the first failing curl_easy_setopt so the options read as one list.
struct Options {
  CURL* handle;
  CURLcode first_error = CURLE_OK;

  template <class T>
  void set(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(handle, option, value);
    if (rc != CURLE_OK && first_error == CURLE_OK) first_error = rc;
  }
};

// Back to libcurl's defaults, keeping the handle's open connections.
void reset_handle(const ClientState& state, CURL* handle) {
  // libcurl 7.88's reset drops the list of cookie files without freeing it; clearing it first
  // frees it, and the cookies themselves stay in the share.
  if (state.settings.cookie_store)
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
  curl_easy_reset(handle);
}

bool has_body(const Exchange& hop) {
  return hop.body != nullptr && hop.body->has_value();
}

// Ours, then two blanks that keep libcurl from adding its own Expect and, for a body without a
// declared type, a form content type. None when the method or a header is not valid HTTP.
std::optional<Slist> header_list(const Exchange& hop) {
  Slist headers;
  bool has_content_type = false;
  bool ok = is_token(hop.method);
  for (const auto& [name, value] : hop.headers) {
    ok = ok && is_token(name) && is_safe_value(value);
    if (text::equals_ascii_ignoring_case(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && append(headers, "Expect:");
  if (has_body(hop) && !has_content_type) ok = ok && append(headers, "Content-Type:");
  if (!ok) return std::nullopt;
  return headers;
}

// What libcurl points into while a hop runs: it copies the strings it is given, not these.
struct HopBuffers {
  Slist headers;
  Slist connect_to;
  char curl_error[CURL_ERROR_SIZE] = {};
};

void set_request_options(Options& o, const ClientState& state, const Exchange& hop,
                         HopBuffers& buffers, std::optional<long> timeout_ms) {
  const ClientSettings& settings = state.settings;
  o.set(CURLOPT_URL, std::string(hop.url).c_str());
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  o.set(CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked by the caller
  o.set(CURLOPT_NOSIGNAL, 1L);
  o.set(CURLOPT_SHARE, state.share);
  o.set(CURLOPT_ERRORBUFFER, buffers.curl_error);
  o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's head
  o.set(CURLOPT_ACCEPT_ENCODING, "gzip");       // a request's own Accept-Encoding wins
  o.set(CURLOPT_HTTPHEADER, buffers.headers.get());
  if (!settings.user_agent.empty()) o.set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.cookie_store) o.set(CURLOPT_COOKIEFILE, "");  // in memory, in the share
  // libcurl keeps idle connections per handle, not per host: the nearest it offers.
  if (settings.idle_connections_per_host)
    o.set(CURLOPT_MAXCONNECTS, *settings.idle_connections_per_host);
  // Without a connect limit libcurl's own default (300 s) applies.
  if (settings.connect_timeout)
    o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
  if (timeout_ms) o.set(CURLOPT_TIMEOUT_MS, std::max(1L, *timeout_ms));
}

void set_method_and_body(Options& o, const Exchange& hop) {
  if (hop.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    o.set(CURLOPT_POST, 1L);
  } else {
    o.set(CURLOPT_CUSTOMREQUEST, std::string(hop.method).c_str());
  }
  const bool with_body = has_body(hop);
  if (with_body || hop.method == "POST") {
    const char* body = with_body ? (*hop.body)->c_str() : "";
    o.set(CURLOPT_POSTFIELDSIZE_LARGE,
          static_cast<curl_off_t>(with_body ? (*hop.body)->size() : 0));
    o.set(CURLOPT_COPYPOSTFIELDS, body);
  }
}

void set_callbacks(Options& o, Transfer& t) {
  o.set(CURLOPT_HEADERFUNCTION, on_header);
  o.set(CURLOPT_HEADERDATA, &t);
  o.set(CURLOPT_WRITEFUNCTION, on_body);
  o.set(CURLOPT_WRITEDATA, &t);
  o.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  o.set(CURLOPT_XFERINFODATA, &t);
  o.set(CURLOPT_NOPROGRESS, 0L);
}

// Test builds send every connection to the local server set by the test; false when the
// mapping could not be built.
bool apply_network_overrides([[maybe_unused]] Options& o, [[maybe_unused]] HopBuffers& buffers) {
  bool ok = true;
#ifdef KAVO_TESTING
  std::optional<NetworkOverrides> overrides = network_overrides();
  if (overrides) {
    for (const auto& entry : overrides->connect_to) ok = ok && append(buffers.connect_to, entry);
    o.set(CURLOPT_CONNECT_TO, buffers.connect_to.get());
    o.set(CURLOPT_NOPROXY, "*");  // a proxy from the environment would bypass the mapping
    if (!overrides->ca_file.empty()) {
      o.set(CURLOPT_CAINFO, overrides->ca_file.c_str());
      o.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
  }
#endif
  return ok;
}

// The failure text of the phase the transfer ended in: before the head or in the body.
std::string phase_error(const Transfer& t) {
  return t.head_done ? body_error(t.url) : request_error(t.url);
}

// The outcome of a transfer that libcurl ended, with `rc`.
Attempt<ExchangeResult> ended_by_libcurl(Transfer& t, CURL* handle, CURLcode rc,
                                         const Exchange& hop, const HopBuffers& buffers) {
  if (rc == CURLE_OK) {
    if (t.head_done) return ExchangeResult{.head = std::move(t.head)};
    log::debug(kLogTarget, "{} {}: the transfer ended without a response head", hop.method,
               hop.url);
    return failed(SendFailure::Transfer, request_error(hop.url));
  }
  // libcurl's words stay in the debug log; the caller's texts have fixed forms.
  log::debug(kLogTarget, "{} {}: {} ({})", hop.method, hop.url, curl_easy_strerror(rc),
             buffers.curl_error);
  if (rc == CURLE_BAD_CONTENT_ENCODING) return failed(SendFailure::Transfer, decode_error(hop.url));
  if (unreachable(handle, rc)) return failed(SendFailure::Unreachable, phase_error(t));
  return failed(SendFailure::Transfer, phase_error(t));
}

// What the transfer came to: ended by one of our callbacks, or else by libcurl with `rc`.
Attempt<ExchangeResult> outcome(Transfer& t, CURL* handle, CURLcode rc, const Exchange& hop,
                                const HopBuffers& buffers) {
  switch (t.ended) {
    case Ended::Cancelled:
      return failed(SendFailure::Cancelled, "cancelled");
    case Ended::HeadDeclined:
      return ExchangeResult{.head = std::move(t.head)};
    case Ended::Redirect:
      return ExchangeResult{.head = std::move(t.head), .location = std::move(t.location)};
    case Ended::SinkError:
      return failed(SendFailure::Sink, std::move(t.sink_error));
    case Ended::ReadGap:
      log::debug(kLogTarget, "{} {}: nothing received for longer than the read gap", hop.method,
                 hop.url);
      return failed(SendFailure::Transfer, phase_error(t));
    case Ended::CallbackFailed:
      log::debug(kLogTarget, "{} {}: the response could not be handled", hop.method, hop.url);
      return failed(SendFailure::Transfer, phase_error(t));
    case Ended::TooLarge:
      log::debug(kLogTarget, "{} {}: the body is longer than {} bytes", hop.method, hop.url,
                 *t.max_body_bytes);
      return failed(SendFailure::Transfer, body_error(hop.url));
    case Ended::No:
      break;
  }
  return ended_by_libcurl(t, handle, rc, hop, buffers);
}

}  // namespace

ClientState::~ClientState() {
  for (CURL* handle : idle_handles) curl_easy_cleanup(handle);
  if (share != nullptr) curl_share_cleanup(share);
}

CURL* acquire_handle(ClientState& state) {
  {
    std::lock_guard lock(state.pool_mutex);
    if (!state.idle_handles.empty()) {
      CURL* handle = state.idle_handles.back();
      state.idle_handles.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void release_handle(ClientState& state, CURL* handle) {
  if (handle == nullptr) return;
  reset_handle(state, handle);
  {
    std::lock_guard lock(state.pool_mutex);
    if (state.idle_handles.size() < state.settings.idle_handles) {
      state.idle_handles.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

Attempt<ExchangeResult> exchange(ClientState& state, CURL* handle, const Exchange& hop,
                                 BodySink& sink, std::stop_token stop) {
  HopBuffers buffers;
  if (auto headers = header_list(hop)) {
    buffers.headers = std::move(*headers);
  } else {
    log::debug(kLogTarget, "{} {}: refused a method or header that is not valid HTTP", hop.method,
               hop.url);
    return failed(SendFailure::Transfer, request_error(hop.url));
  }
  std::optional<long> timeout_ms;
  if (hop.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hop.deadline - Clock::now());
    if (left.count() <= 0) return failed(SendFailure::Transfer, request_error(hop.url));
    timeout_ms = static_cast<long>(left.count());
  }

  Transfer t{.settings = state.settings,
             .sink = sink,
             .stop = stop,
             .url = hop.url,
             .max_body_bytes = hop.max_body_bytes};
  // Nothing of an earlier hop (its method, body or callbacks) carries over.
  reset_handle(state, handle);
  Options o{handle};
  set_request_options(o, state, hop, buffers, timeout_ms);
  set_method_and_body(o, hop);
  set_callbacks(o, t);
  bool mapped = apply_network_overrides(o, buffers);
  if (!mapped || o.first_error != CURLE_OK) {
    log::debug(kLogTarget, "{} {}: libcurl refused an option: {}", hop.method, hop.url,
               curl_easy_strerror(o.first_error));
    return failed(SendFailure::Transfer, request_error(hop.url));
  }

  CURLcode rc = curl_easy_perform(handle);
  return outcome(t, handle, rc, hop, buffers);
}

}  // namespace kavo::http::detail
