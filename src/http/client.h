#pragma once

// The HTTP client on libcurl. A Client holds the settings of one use (timeouts, cookies, user
// agent, default headers, redirect rule); copies of a Client share its connections and its
// cookie store. Every request runs on the calling thread: call it from the blocking pool.
//
// Every URL is parsed by our own WHATWG parser and libcurl is handed that serialization, so the
// host that was checked is the host that is connected to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kavo::http {

using Header = std::pair<std::string, std::string>;

struct ClientSettings {
  std::optional<std::chrono::milliseconds> total_timeout;    // whole request; none: no limit
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: no limit
  std::optional<std::chrono::milliseconds> read_gap;         // longest pause between reads
  std::optional<long> idle_connections_per_host;             // none: libcurl's default
  // Easy handles (each with its live connections) kept for the next request: as many as the
  // client's user sends at once.
  size_t idle_handles = 4;
  bool cookie_store = false;  // own store, shared by the copies of this client only
  std::string user_agent;     // empty: no User-Agent header
  std::vector<Header> headers;
  // Every redirect hop must pass validate_url (game files, launcher download, the website).
  bool validate_redirects = false;
  // When set, every redirect hop must pass this rule too; its text is the request's failure.
  std::function<Status(std::string_view url)> redirect_rule;
};

namespace detail {
struct ClientState;
}

class Client {
 public:
  const ClientSettings& settings() const;
  detail::ClientState& state() const { return *state_; }

 private:
  friend Result<Client> build_client(ClientSettings settings);
  explicit Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

// Builds a client; the error is the client's own description (callers add their prefix).
Result<Client> build_client(ClientSettings settings);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;      // added to the client's headers
  std::optional<std::string> body;  // sent as is (POST forms, JSON); never on to another origin
  std::optional<std::chrono::milliseconds> timeout;  // overrides the client's total time
  // The most body bytes taken, counted after decoding (a small gzip body may inflate without
  // end). A body that announces more, or passes it while it streams, ends the request there
  // with the body error. None: no limit.
  std::optional<uint64_t> max_body_bytes;
};

struct ResponseHead {
  uint16_t status = 0;
  std::string url;                         // the address that answered (after redirects)
  std::vector<Header> headers;             // of the final response, in arrival order
  std::optional<uint64_t> content_length;  // announced length; none when unknown or encoded
  bool accepts_ranges = false;             // "accept-ranges" is visible ASCII and contains "bytes"
  std::string charset;                     // from Content-Type; empty when none

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A 2xx status: the answer is what was asked for.
inline bool is_success(uint16_t status) {
  return status >= 200 && status <= 299;
}

// Receives a response as it streams. on_head is called once for the final response; answer
// false to end the request there without reading the body (send then succeeds). on_data gets
// each decoded chunk; an error ends the request and send answers that error text unchanged.
struct BodySink {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<Status(std::string_view chunk)> on_data;
};

// What kind of failure ended a send, beside its text. Callers that decide on a failure (retry
// or give up) decide by this: the text quotes the address, whose words mean nothing.
enum class SendFailure {
  None,
  Cancelled,    // `stop` was requested
  Unreachable,  // the host name did not resolve, or no route or nothing listened at its address
  Refused,      // a redirect the client does not follow (not https, or refused by validate_url)
  Sink,         // the sink's own error, passed on unchanged
  Transfer,     // anything else: TLS, timeouts, a broken or undecodable body
};

// Sends one request. Fails with the client error texts of http/errors.h, or "cancelled" when
// `stop` was requested (checked while waiting as well as between chunks).
Result<ResponseHead> send(const Client& client, const Request& request, BodySink& sink,
                          std::stop_token stop = {});

// A send's answer together with the kind of its failure (None on success).
struct Sent {
  Result<ResponseHead> head;
  SendFailure failure = SendFailure::None;
};

// `send`, for callers that decide by the kind of a failure.
Sent send_classified(const Client& client, const Request& request, BodySink& sink,
                     std::stop_token stop = {});

struct Response {
  ResponseHead head;
  std::string body;  // decoded from gzip when the server sent it so
};

// Sends one request and reads the whole body.
Result<Response> fetch(const Client& client, const Request& request, std::stop_token stop = {});

// The body as text, decoded by the response's character set (UTF-8 when none or unknown),
// undecodable bytes replaced by U+FFFD.
std::string body_text(const Response& response);

#ifdef KAVO_TESTING
// Test builds only: sends every connection of every client to a local server and trusts a
// throw-away CA instead of the system's store. Set from test code only.
struct NetworkOverrides {
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries "host:port:addr:port"
  std::string ca_file;                  // CURLOPT_CAINFO
};
void set_network_overrides(std::optional<NetworkOverrides> overrides);
#endif

}  // namespace kavo::http
