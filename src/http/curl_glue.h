#pragma once

// The client's insides, shared by client.cpp and curl_glue.cpp only: the state behind a Client
// and one request/response exchange on a libcurl easy handle (redirects are followed by the
// caller, hop by hop).

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log_targets.h"
#include "core/result.h"
#include "http/client.h"

namespace kavo::http::detail {

inline constexpr std::string_view kLogTarget = log::targets::kHttp;

// Holds the settings and what the copies of one client share: the DNS cache and, for the
// account client, the cookie store (a curl share with a lock per kind of data), plus a few
// idle easy handles. Connections are not put in the share: libcurl does not support a shared
// connection cache across threads, so each easy handle keeps its own and a request picks up
// an idle handle (and with it a live connection) from the pool.
struct ClientState {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mutex;
  std::vector<CURL*> idle_handles;

  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState();
};

// Takes an idle handle of the client, or a new one (null when libcurl cannot make one).
CURL* acquire_handle(ClientState& state);
// Clears the handle's options (its connections stay open) and keeps it for the next request.
void release_handle(ClientState& state, CURL* handle);

// One hop of a request.
struct Exchange {
  std::string_view method;
  std::string_view url;         // our serialization, handed to libcurl as is
  std::vector<Header> headers;  // everything to send besides libcurl's own
  const std::optional<std::string>* body = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // total time of the request
  std::optional<uint64_t> max_body_bytes;                         // decoded bytes
};

struct ExchangeResult {
  ResponseHead head;
  // Set when the answer is a redirect (its body is not read); the head is then the
  // redirect's, and the sink has seen nothing.
  std::optional<std::string> location;
};

// Why a hop, or the whole request, failed: the kind callers decide by, and the client's text.
struct Failed {
  SendFailure kind = SendFailure::Transfer;
  std::string text;
};

template <class T>
using Attempt = std::expected<T, Failed>;

inline std::unexpected<Failed> failed(SendFailure kind, std::string text) {
  return std::unexpected(Failed{.kind = kind, .text = std::move(text)});
}

// Sends one hop and streams the final answer into `sink`. Errors are the client's texts.
Attempt<ExchangeResult> exchange(ClientState& state, CURL* handle, const Exchange& hop,
                                 BodySink& sink, std::stop_token stop);

#ifdef KAVO_TESTING
std::optional<NetworkOverrides> network_overrides();
#endif

// Parsing helpers of the response head (kept apart so they read on their own).
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);
std::optional<uint64_t> parse_content_length(const std::vector<Header>& headers);
bool parse_accepts_ranges(const std::vector<Header>& headers);
std::string parse_charset(const std::vector<Header>& headers);

}  // namespace kavo::http::detail
