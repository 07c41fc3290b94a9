/*
 * Serves the page's http.fetch call. read_request checks the arguments against ShellLimits, and
 * shell_http_fetch then checks the URL against the allow-list and builds a client whose redirect
 * rule is that same allow-list. It sends through a BodySink whose head callback refuses a declared
 * length over the bound and whose data callback counts decoded bytes. The answer is an object of
 * status, headers merged by lower-case name, and body text.
 */
#include "shell_calls/shell_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/args.h"
#include "core/text.h"
#include "http/client.h"
#include "shell_calls/http_allow_list.h"

namespace kavo::shell_calls {
namespace {

// Headers that shape the exchange itself (framing, routing, encoding) or carry cookies: the
// client sets them, a page never does, as in a browser's fetch.
constexpr std::array<std::string_view, 13> kForbiddenHeaders = {"accept-encoding",
                                                                "connection",
                                                                "content-length",
                                                                "cookie",
                                                                "expect",
                                                                "host",
                                                                "keep-alive",
                                                                "origin",
                                                                "te",
                                                                "trailer",
                                                                "transfer-encoding",
                                                                "upgrade",
                                                                "via"};

// Letters, digits and the listed punctuation only, so a name with a space, colon or non-ASCII byte
// (such as "X Foo" or "a:b") is refused.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Expects a name already lower-cased. Matching is exact against the table, or by prefix for
// "proxy-" and "sec-", so "proxy-authorization" and "sec-fetch-mode" are refused as well.
bool header_forbidden(const std::string& lower) {
  return lower.starts_with("proxy-") || lower.starts_with("sec-") ||
         std::ranges::find(kForbiddenHeaders, lower) != kForbiddenHeaders.end();
}

// The checked request. method stays "GET" unless the page names "POST", and body is set only for a
// POST.
struct ShellRequest {
  std::string url;
  std::string method = "GET";
  std::vector<http::Header> headers;
  std::optional<std::string> body;
};

// A missing or null value gives no headers. The count is checked before any single header, so with
// the default bound an object of 33 entries fails at once. The first header that fails ends the
// whole call, and no partial list is returned.
Result<std::vector<http::Header>> read_headers(const bridge::Args& reader, const Json& value,
                                               const ShellLimits& limits) {
  std::vector<http::Header> headers;
  if (value.is_null()) return headers;
  if (!value.is_object())
    return fail(reader.invalid("headers", bridge::describe_mismatch(value, "an object")));
  if (value.size() > limits.max_request_headers)
    return fail(
        reader.invalid("headers", fmt::format("more than {} headers", limits.max_request_headers)));
  for (const auto& [name, header] : value.items()) {
    if (!header.is_string())
      return fail(
          reader.invalid("headers", fmt::format("header {}: {}", text::quoted(name),
                                                bridge::describe_mismatch(header, "a string"))));
    const std::string& content = header.get_ref<const std::string&>();
    if (name.empty() || !std::ranges::all_of(name, is_token_char))
      return fail(
          reader.invalid("headers", fmt::format("{} is not a header name", text::quoted(name))));
    if (header_forbidden(text::to_lower(name)))
      return fail(reader.invalid("headers",
                                 fmt::format("the header {} cannot be set", text::quoted(name))));
    // The bound covers name and value together: with 8192 bytes, "x-a" (3 bytes) may carry at most
    // 8189 bytes of value.
    if (name.size() + content.size() > limits.max_header_bytes)
      return fail(
          reader.invalid("headers", fmt::format("the header {} is longer than {} bytes",
                                                text::quoted(name), limits.max_header_bytes)));
    // The explicit length 3 keeps NUL in the set, since a literal read up to its first NUL would
    // stop there. A CR or LF would let one value turn into further header lines.
    if (content.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(reader.invalid(
          "headers", fmt::format("the header {} holds a line break or NUL", text::quoted(name))));
    headers.emplace_back(name, content);
  }
  return headers;
}

// "url" is required text, but its content is not judged here; the allow-list check comes in
// shell_http_fetch.
Result<ShellRequest> read_request(const Json& args, const ShellLimits& limits) {
  bridge::Args reader(kHttpFetch, args);
  ShellRequest request;
  auto url = reader.text("url");
  if (!url) return fail(std::move(url.error()));
  request.url = std::move(*url);

  // The comparison is exact, so "get", "post" or "PUT" are refused.
  if (const Json& method = reader.optional("method"); !method.is_null()) {
    if (method != "GET" && method != "POST")
      return fail(reader.invalid("method", "only \"GET\" and \"POST\" are offered"));
    request.method = method.get<std::string>();
  }
  auto headers = read_headers(reader, reader.optional("headers"), limits);
  if (!headers) return fail(std::move(headers.error()));
  request.headers = std::move(*headers);
  // Checked in order: type, then method, then size. A body sent with a GET fails even when short,
  // and with the default bound a body of 1048577 bytes fails.
  if (const Json& body = reader.optional("body"); !body.is_null()) {
    if (!body.is_string())
      return fail(reader.invalid("body", bridge::describe_mismatch(body, "a string")));
    if (request.method != "POST") return fail(reader.invalid("body", "only a POST has a body"));
    if (body.get_ref<const std::string&>().size() > limits.max_request_body_bytes)
      return fail(reader.invalid(
          "body", fmt::format("longer than {} bytes", limits.max_request_body_bytes)));
    request.body = body.get<std::string>();
  }
  return request;
}

// Built anew for each call. Using shell_http_allows as the redirect rule gives every redirect
// target the same check as the first URL.
Result<http::Client> shell_client(const ShellLimits& limits) {
  http::ClientSettings settings;
  settings.total_timeout = limits.http_total_timeout;
  settings.connect_timeout = limits.http_connect_timeout;
  settings.redirect_rule = shell_http_allows;
  return http::build_client(std::move(settings));
}

// Repeated names are joined in the server's order: "Vary: a" followed by "vary: b" gives "vary":
// "a, b".
Json headers_object(const std::vector<http::Header>& headers) {
  Json object = Json::object();
  for (const auto& [name, value] : headers) {
    // Header bytes are the server's; the page gets text (to_lower repairs what is not UTF-8).
    std::string key = text::to_lower(name);
    std::string content = text::utf8_lossy(value);
    auto found = object.find(key);
    if (found == object.end())
      object[key] = std::move(content);
    else
      *found = found->get<std::string>() + ", " + content;
  }
  return object;
}

}  // namespace

// The URL is checked before a client is built, so a refused URL opens no connection.
Result<Json> shell_http_fetch(const Json& args, const ShellLimits& limits) {
  auto request = read_request(args, limits);
  if (!request) return fail(std::move(request.error()));
  if (auto allowed = shell_http_allows(request->url); !allowed)
    return fail(std::move(allowed.error()));
  auto client = shell_client(limits);
  if (!client) return fail(std::move(client.error()));

  http::Response response;
  http::BodySink sink;
  // Formatted once, so both callbacks fail with the same text.
  const std::string too_large =
      fmt::format("the answer is larger than {} bytes", limits.max_response_bytes);
  // on_head can only answer true or false, so its reason is kept here for after the send.
  std::optional<std::string> refused;
  sink.on_head = [&](const http::ResponseHead& head) {
    // With the 2 MiB bound (2097152 bytes), a declared Content-Length of 3000000 is refused before
    // any body byte is read. An answer without Content-Length is left to on_data.
    if (head.content_length && *head.content_length > limits.max_response_bytes) {
      refused = too_large;
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    // Counted as it is decoded, so a small compressed body cannot grow past the bound.
    if (response.body.size() + chunk.size() > limits.max_response_bytes) return fail(too_large);
    response.body.append(chunk);
    return {};
  };
  http::Request sent{.method = request->method,
                     .url = std::move(request->url),
                     .headers = std::move(request->headers),
                     .body = std::move(request->body)};
  auto head = http::send(*client, sent, sink);
  if (!head) return fail(std::move(head.error()));
  // Checked even when send answers a head, so a refusal from on_head ends in the too-large text
  // and never in an answer.
  if (refused) return fail(std::move(*refused));
  response.head = std::move(*head);

  Json answer = Json::object();
  answer["status"] = response.head.status;
  answer["headers"] = headers_object(response.head.headers);
  answer["body"] = http::body_text(response);
  return answer;
}

}  // namespace kavo::shell_calls
