#pragma once

// The HTTP client's error texts. They reach the user as they stand (the download's failure
// events, the page's error lines), so they are built here and nowhere else. What to do about a
// failure is decided from its kind and status, never from these words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::http {

// The standard reason phrase of a status, from our own table (HTTP/2 sends none).
std::optional<std::string_view> reason_phrase(uint16_t status);

// "404 Not Found"; a status without a standard phrase gives "599 <unknown status code>".
std::string status_display(uint16_t status);

// "error sending request for url (URL)": the request was not sent or not answered.
std::string request_error(std::string_view url);
// "HTTP status client error (404 Not Found) for url (URL)" for 400-499, "... server error ..."
// for 500-599; only the code in the parentheses when the status has no reason phrase.
std::string status_error(uint16_t status, std::string_view url);
// "request or response body error for url (URL)": reading the body failed.
std::string body_error(std::string_view url);
// "error decoding response body for url (URL)": the body could not be decoded (gzip).
std::string decode_error(std::string_view url);

// Fails with status_error for 400-599, else succeeds.
Status check_status(uint16_t status, std::string_view url);

}  // namespace kavo::http
