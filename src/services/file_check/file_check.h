#pragma once

// The file check: which game files must be downloaded. It fetches the service's file list,
// checks every entry against the game folder on all cores (length, then the file cache, then
// SHA-256), reports progress to the page, saves the cache and answers the records to fetch in
// the order of the list. Files are hashed while the list still arrives; what the check answers
// is the state of each file once the list is whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "runtime/runtime.h"
#include "services/file_check/server_file_list.h"
#include "services/game_files/file_records.h"

namespace kavo::services {

// What the check makes of the file cache. A record vouches for a file whose length, time and
// hash agree with it, which spares reading it; but bytes can change under the same length and
// time (a failing disk, a tool that puts times back), and only reading finds that. Check &
// Repair reads every file whatever the records say, and the records are renewed from what it
// reads.
enum class CacheUse {
  TrustRecords,
  HashEveryFile,
};

// The whole check, with the events `file_check_progress` and `file_check_completed` sent
// through `events` (also from the hashing threads). The data-parallel work runs from the
// blocking pool, so no worker of the command pool waits on it.
runtime::Task<Result<std::vector<FileInfo>>> get_files_to_update(
    bridge::EventSink& events, CacheUse cache_use = CacheUse::TrustRecords,
    FileCheckLimits limits = {});

}  // namespace kavo::services
