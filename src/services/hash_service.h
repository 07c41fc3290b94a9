#pragma once

// The file check: which game files must be downloaded. It fetches the service's file list,
// checks every entry against the game folder on all cores (length, then the file cache, then
// SHA-256), reports progress to the page, saves the cache and answers the records to fetch in
// the order of the list.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "core/json.h"
#include "core/result.h"
#include "infrastructure/http/client.h"
#include "runtime/runtime.h"
#include "services/file_records.h"

namespace kavo::services {

inline constexpr std::string_view kHashLogTarget = "kavo_velmor_quellmoor_launcher::commands::hash";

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

// The whole check, with the events `file_check_progress` and `file_check_completed` sent
// through `events` (also from the hashing threads). The data-parallel work runs from the
// blocking pool, so no worker of the command pool waits on it.
runtime::Task<Result<std::vector<FileInfo>>> get_files_to_update(commands::EventSink& events,
                                                                 FileCheckLimits limits = {});

}  // namespace kavo::services
