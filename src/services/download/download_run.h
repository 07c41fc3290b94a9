#pragma once

// A download run: the files the check found are fetched 16 at a time, each with its own
// retries, then verified; the page follows it through events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/event_sink.h"
#include "core/result.h"
#include "services/download/download_verify.h"
#include "services/game_files/file_records.h"

namespace kavo::services {

// "path: error" for each of the first `limit` entries, in order.
std::vector<std::string> format_failed_files(const std::vector<FailedDownload>& entries,
                                             size_t limit);

// Runs one download (blocking: call it from the blocking pool). `resume_downloaded` is the
// count the page already shows from an earlier, paused run; the byte counter continues from it
// and ends at it plus the bytes of these files. Answers the byte counts of the files that
// arrived, in list order, or the run's failure text.
Result<std::vector<uint64_t>> download_all_files(bridge::EventSink& events,
                                                 const std::vector<FileInfo>& files,
                                                 std::optional<uint64_t> resume_downloaded);

}  // namespace kavo::services
