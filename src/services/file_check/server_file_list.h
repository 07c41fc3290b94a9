#pragma once

// The service's file list, the file check's one trip to the network: fetched with retries and
// read as it arrives, so the check can start on the entries that are in while the rest still
// travels, and never holds the list's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/log_targets.h"
#include "core/result.h"
#include "http/client.h"
#include "services/file_check/file_list_reader.h"
#include "services/game_files/file_records.h"

namespace kavo::services {

// The log target of the file check, its list and the list's generation.
inline constexpr std::string_view kHashLogTarget = log::targets::kFileCheck;

struct FileCheckLimits {
  int fetch_attempts = 3;
  // The wait after the first failed fetch; it doubles after each further one.
  std::chrono::milliseconds first_retry_wait{500};
  // The list's text, counted after decoding, is refused as a broken body as soon as it passes
  // this. The real list of some 100 000 entries is about 20 MB; a small compressed body can
  // inflate without end.
  uint64_t max_list_bytes = uint64_t{128} << 20;
  // The list is flat (the root, "files" and its entries); arrays and objects nested deeper
  // than for any JSON from outside refuse it, and a deeper value is never built.
  size_t max_list_depth = kJsonLimits.max_depth;
};

// What the list's reading hands over as it goes, on the fetching thread.
struct ListIntake {
  // Each entry of the root's "files" array, in order, as soon as it is complete.
  std::function<void(ListEntryFields& entry)> entry;
  // A root member "files" begins: entries handed over before it no longer count (the last
  // "files" of the root is the list, as for the JSON library).
  std::function<void()> restart;
  // A piece of the body has been read (entries that came with it were handed over).
  std::function<void()> piece_read;
  bool keep_entry_text = false;  // each entry's JSON text, for a log line that is written
};

// The whole list as read: whether its root is an object with a "files" array, and the number
// of entries in that array.
struct ServerListShape {
  bool has_files_array = false;
  uint64_t entries = 0;
};

// Fetches the list at `url` with up to `limits.fetch_attempts` attempts and reads it as it
// arrives, handing its entries to `intake`. Blocking: call it from the blocking pool. Texts:
// "Hash file fetch attempt {a}/{max} failed: ..." (logged), "Failed to fetch hash file from
// {url}: {e}", "Hash file not found at {url}", "Failed to fetch hash file: HTTP {status}",
// "Failed to parse hash file as JSON: {e}" (the body could not be read, or is no JSON; nesting
// past the limit says so after the client's text).
Result<ServerListShape> fetch_server_file_list(const http::Client& client, const std::string& url,
                                               const FileCheckLimits& limits, ListIntake& intake);

// The addresses of a list nearly all share one origin, and the full URL parse costs more than
// the rest of an entry's checks. An address whose origin ("https://" and a plain host and port)
// was accepted before is accepted again when the rest is plain printable ASCII starting at '/':
// URL parsing can only fail in the scheme, host and port, never in the path, query or
// fragment. Refusals are never remembered, so each one is logged with its own text.
class AcceptedOrigins {
 public:
  Status validate(const std::string& url);

 private:
  std::shared_mutex lock_;
  std::vector<std::string> accepted_;
};

// An entry's fields checked as the file check takes them: its record, or none when it is left
// out. `left_out`, when given, receives the log line that says why (the caller writes it where
// the check logs; made only for a caller that will write it, as it may render the entry whole).
std::optional<FileInfo> read_list_entry(ListEntryFields& fields, AcceptedOrigins& origins,
                                        std::string* left_out);

}  // namespace kavo::services
