/*
 * Fetches the service's file list and checks each of its entries. `fetch_once` makes one request
 * and streams the body into a `FileListReader` that hands entries to the caller's `ListIntake` as
 * they complete. `fetch_server_file_list` repeats it with doubling waits and turns the outcome
 * into the check's texts. `read_list_entry` checks an entry's fields in a fixed order and builds
 * its record, or the line that says why it is left out. Its URL check goes through
 * `AcceptedOrigins`, which remembers origins that passed so that later addresses on them skip the
 * full parse.
 */
#include "services/file_check/server_file_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "http/errors.h"
#include "http/trusted_host.h"

namespace kavo::services {
namespace {

// What one attempt at the list gave.
struct FetchAttempt {
  bool head_arrived = false;
  http::ResponseHead head;
  std::optional<std::string> error;  // the client's text when the request failed
  ListReadError read_error = ListReadError::None;
  ServerListShape shape;
};

FetchAttempt fetch_once(const http::Client& client, const std::string& url,
                        const FileCheckLimits& limits, ListIntake& intake) {
  FetchAttempt attempt;
  uint16_t status = 0;
  // A fresh reader for each attempt; `intake.restart` runs at each root "files" member, so entries
  // handed over by an earlier attempt stop counting when the next attempt's list begins.
  FileListReader reader({.on_entry = intake.entry, .on_files_member = intake.restart},
                        limits.max_list_depth, intake.keep_entry_text);
  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    attempt.head_arrived = true;
    status = head.status;
    attempt.head.url = head.url;
    // Only a list is worth reading; an error page's body is not.
    return http::is_success(head.status);
  };
  // Entries reach `intake.entry` from inside `feed`, so they are handed over while the body still
  // arrives.
  sink.on_data = [&](std::string_view chunk) -> Status {
    // Once the text is known to be no list, the rest of the body is still taken (and dropped):
    // a body that then breaks off reports that, as it did when the list was read whole first.
    if (attempt.read_error == ListReadError::None) {
      attempt.read_error = reader.feed(chunk);
      if (intake.piece_read) intake.piece_read();
    }
    return {};
  };
  http::Request request{.url = url, .max_body_bytes = limits.max_list_bytes};
  Result<http::ResponseHead> head = http::send(client, request, sink);
  if (head) {
    attempt.head = std::move(*head);
    // `finish` only runs after a whole success body was fed without fault; it reports a list that
    // ends inside a token or an open array or object.
    if (http::is_success(attempt.head.status) && attempt.read_error == ListReadError::None)
      attempt.read_error = reader.finish();
    // The shape is taken even for an error status, but the caller only returns it after a success.
    attempt.shape = {reader.has_files_array(), reader.entry_count()};
  } else {
    // A head can arrive before the request fails (the body broke off or passed `max_body_bytes`);
    // its status is kept so the caller tells this apart from no response at all.
    attempt.head.status = status;
    attempt.error = head.error();
  }
  return attempt;
}

std::string read_error_text(ListReadError error, const std::string& url, size_t max_depth) {
  std::string text = http::decode_error(url);
  // Only nesting past the limit gets its own suffix; every other read error gives the client's
  // decode text alone.
  if (error == ListReadError::TooDeep)
    text += fmt::format(": arrays and objects nested deeper than {} levels", max_depth);
  return text;
}

// The JSON library's rendering of an entry for a log line; the reader checked its nesting.
std::string debug_text(const std::string& entry_text) {
  Result<Json> entry = parse_json(entry_text);
  // Text the library cannot parse is logged as it came.
  if (!entry) return entry_text;
  return entry->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string_view> plain_origin(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  size_t slash = url.find('/', kScheme.size());
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size(), slash - kScheme.size());
  auto host_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':';
  };
  auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), host_char) ||
      !std::all_of(url.begin() + static_cast<long>(slash), url.end(), printable))
    return std::nullopt;
  return url.substr(0, slash);
}

bool non_empty_text(const EntryField& field) {
  return field.kind == EntryField::Kind::String && !field.text.empty();
}

}  // namespace

Result<ServerListShape> fetch_server_file_list(const http::Client& client, const std::string& url,
                                               const FileCheckLimits& limits, ListIntake& intake) {
  const int attempts = limits.fetch_attempts;
  // Attempt `a` runs from 1; when `a` reaches `fetch_attempts` a failure is returned instead of
  // retried. A 404, a body that cannot be read and a success never retry.
  for (int a = 1;; ++a) {
    FetchAttempt attempt = fetch_once(client, url, limits, intake);
    bool last = a >= attempts;
    if (!attempt.head_arrived) {
      std::string error = attempt.error.value_or("no response");
      if (last) return fail(fmt::format("Failed to fetch hash file from {}: {}", url, error));
      log::warn(kHashLogTarget, "Hash file fetch attempt {}/{} failed: {}, retrying...", a,
                attempts, error);
    } else if (attempt.head.status == 404) {
      return fail(fmt::format("Hash file not found at {}", url));
    } else if (!http::is_success(attempt.head.status)) {
      std::string status = http::status_display(attempt.head.status);
      if (last) return fail(fmt::format("Failed to fetch hash file: HTTP {}", status));
      log::warn(kHashLogTarget, "Hash file fetch attempt {}/{} failed with status {}, retrying...",
                a, attempts, status);
    } else {
      // Reading the body and parsing it are one step: either failure ends the check.
      if (attempt.error) return fail("Failed to parse hash file as JSON: " + *attempt.error);
      if (attempt.read_error != ListReadError::None) {
        std::string answered = attempt.head.url.empty() ? url : attempt.head.url;
        return fail("Failed to parse hash file as JSON: " +
                    read_error_text(attempt.read_error, answered, limits.max_list_depth));
      }
      return attempt.shape;
    }
    // With the default 500 ms the waits are 500 ms after the first failure and 1000 ms after the
    // second.
    std::this_thread::sleep_for(limits.first_retry_wait * (1 << (a - 1)));
  }
}

Status AcceptedOrigins::validate(const std::string& url) {
  std::optional<std::string_view> origin = plain_origin(url);
  if (origin) {
    // The full parse below runs outside the lock, so two threads can both accept a new origin; the
    // second look under the write lock keeps it listed once.
    std::shared_lock reading(lock_);
    if (std::find(accepted_.begin(), accepted_.end(), *origin) != accepted_.end()) return {};
  }
  Status valid = http::validate_url(url);
  if (valid && origin) {
    std::unique_lock writing(lock_);
    if (std::find(accepted_.begin(), accepted_.end(), *origin) == accepted_.end())
      accepted_.emplace_back(*origin);
  }
  return valid;
}

std::optional<FileInfo> read_list_entry(ListEntryFields& fields, AcceptedOrigins& origins,
                                        std::string* left_out) {
  // `make_line` is only called when a caller wants the line, as the missing-path line renders the
  // whole entry.
  auto leave_out = [&](auto make_line) -> std::optional<FileInfo> {
    if (left_out != nullptr) *left_out = make_line();
    return std::nullopt;
  };
  if (!fields.object || !non_empty_text(fields.path))
    return leave_out([&] {
      return "Hash file entry missing or empty 'path' field: " + debug_text(fields.text);
    });
  const std::string& path = fields.path.text;
  if (!non_empty_text(fields.hash))
    return leave_out(
        [&] { return fmt::format("Hash file entry '{}' missing or empty 'hash' field", path); });
  // A hash that is no SHA-256 could never match; taking it would mark the file stale for ever.
  if (!is_sha256_hex(fields.hash.text))
    return leave_out(
        [&] { return fmt::format("Hash file entry '{}' has an invalid 'hash' field", path); });
  // Only a number read as a plain unsigned integer counts: a negative, fractional or exponent
  // form, or one past 64 bits, is refused here like zero.
  if (fields.size.kind != EntryField::Kind::Unsigned || fields.size.number == 0)
    return leave_out(
        [&] { return fmt::format("Hash file entry '{}' has invalid or zero 'size' field", path); });
  if (!non_empty_text(fields.url))
    return leave_out(
        [&] { return fmt::format("Hash file entry '{}' missing or empty 'url' field", path); });
  if (Status valid = origins.validate(fields.url.text); !valid)
    return leave_out([&] {
      return fmt::format("URL validation failed for '{}': {}", fields.url.text, valid.error());
    });
  // The field texts are moved out, so `fields` is spent after an entry is taken.
  return FileInfo{.path = std::move(fields.path.text),
                  .hash = std::move(fields.hash.text),
                  .size = fields.size.number,
                  .url = std::move(fields.url.text)};
}

}  // namespace kavo::services
