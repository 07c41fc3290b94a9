/*
 * Builds the fixed failure texts that the HTTP client reports, and maps status codes to reason
 * phrases through a table sorted by code. reason_phrase is the one lookup; status_display and
 * status_error both use it, so a code missing from the table shows as a placeholder or as the bare
 * number, never as an error. request_error, body_error and decode_error only wrap the address in a
 * fixed sentence. check_status turns a 4xx or 5xx status into a failure that carries
 * status_error's text.
 */
#include "http/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kavo::http {
namespace {

// The registered reason phrases. HTTP/2 answers carry none, and the user reads the same text
// over either version, so the phrase comes from here, never from the wire.
using Phrase = std::pair<uint16_t, std::string_view>;

// Must stay sorted by code. The static_assert below stops an unsorted edit at compile time, and if
// two entries shared a code, only the first would ever be found.
constexpr Phrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    // 306 is registered as unused and has no phrase.
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &Phrase::first),
              "reason_phrase searches the table by binary search");

}  // namespace

std::optional<std::string_view> reason_phrase(uint16_t status) {
  // lower_bound gives the first entry whose code is not below status; for 306 that is 307, so the
  // code check on the next line answers none.
  auto it = std::ranges::lower_bound(kReasonPhrases, status, {}, &Phrase::first);
  if (it == std::ranges::end(kReasonPhrases) || it->first != status) return std::nullopt;
  return it->second;
}

std::string status_display(uint16_t status) {
  auto phrase = reason_phrase(status);
  // A code outside the table, such as 306, reads "306 <unknown status code>".
  return fmt::format("{} {}", status, phrase ? *phrase : "<unknown status code>");
}

std::string request_error(std::string_view url) {
  return fmt::format("error sending request for url ({})", url);
}

std::string status_error(uint16_t status, std::string_view url) {
  // Every code below 500 counts as a client error, so 404 gives "HTTP status client error (404 Not
  // Found) for url (...)", and 503 takes the server form.
  std::string_view kind = status < 500 ? "client" : "server";
  auto phrase = reason_phrase(status);
  if (!phrase) return fmt::format("HTTP status {} error ({}) for url ({})", kind, status, url);
  return fmt::format("HTTP status {} error ({} {}) for url ({})", kind, status, *phrase, url);
}

std::string body_error(std::string_view url) {
  return fmt::format("request or response body error for url ({})", url);
}

std::string decode_error(std::string_view url) {
  return fmt::format("error decoding response body for url ({})", url);
}

Status check_status(uint16_t status, std::string_view url) {
  // Only 400 through 599 fail; 1xx, 2xx, 3xx and codes from 600 up all pass as success.
  if (status >= 400 && status <= 599) return fail(status_error(status, url));
  return {};
}

}  // namespace kavo::http
