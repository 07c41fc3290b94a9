#pragma once

// The service's file list, the file check's one trip to the network: fetched with retries and
// parsed (in parts on all cores when it has the usual form).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/log_targets.h"
#include "core/result.h"
#include "http/client.h"

namespace kavo::services {

// The log target of the file check, its list and the list's generation.
inline constexpr std::string_view kHashLogTarget = log::targets::kFileCheck;

struct FileCheckLimits {
  int fetch_attempts = 3;
  // The wait after the first failed fetch; it doubles after each further one.
  std::chrono::milliseconds first_retry_wait{500};
  // A list beyond this is refused as a broken body rather than held in memory (the real list
  // of some 100 000 entries is about 20 MB).
  uint64_t max_list_bytes = uint64_t{512} << 20;
};

// Fetches the list at `url` with up to `limits.fetch_attempts` attempts and parses it as JSON.
// Blocking: call it from the blocking pool. Texts: "Hash file fetch attempt {a}/{max} failed: ..."
// (logged), "Failed to fetch hash file from {url}: {e}", "Hash file not found at {url}",
// "Failed to fetch hash file: HTTP {status}", "Failed to parse hash file as JSON: {e}".
Result<Json> fetch_server_file_list(const http::Client& client, const std::string& url,
                                    const FileCheckLimits& limits);

// The list text as a JSON document, the same as a plain parse gives (discarded when the text
// is no JSON). A list of the usual form {"files":[...]} is parsed in parts on all cores.
Json parse_file_list(std::string_view text);

}  // namespace kavo::services
