#pragma once

// The task of one file in a download run: attempts with exponential back-off until the file
// arrives, a failure is final, the server proves unreachable, or the run is stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "core/result.h"
#include "http/client.h"
#include "services/download/download_timings.h"
#include "services/game_files/file_records.h"
#include "services/game_files/path_guard.h"

namespace kavo::services {

struct RetryPolicy {
  uint8_t max_retries = kDownloadLimits.max_retries;
  uint64_t base_delay_ms = 500;
  uint64_t max_delay_ms = 30000;
};

// The wait before retry `retry` (1 for the first): min(base x 2^retry, max); an overflow counts
// as the maximum.
uint64_t retry_delay_ms(const RetryPolicy& policy, uint8_t retry);

// Why a file's task ended without the file: stopped by the run, or failed with a text.
struct FileFailure {
  bool cancelled = false;
  std::string text;  // "{path}: {last failure}"; "cancelled" when stopped
};

struct FileOutcome {
  size_t index = 0;
  std::expected<uint64_t, FileFailure> bytes;  // the bytes of the file
};

// Downloads `file` (position `index` of the run's list) with retries. Every wait ends at once
// when `stop` is raised, and the outcome is then a cancelled failure.
FileOutcome download_file_with_retry(const FileInfo& file, size_t index, const http::Client& client,
                                     const GameFolder& game_folder, std::stop_token stop);

}  // namespace kavo::services
