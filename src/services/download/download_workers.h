#pragma once

// The transfers of a download run: a fixed number of threads, started once, each taking the
// next file in list order until the list is done or the run is stopped. The caller learns of
// each file as it ends, on its own thread, and gets control back only when every thread has
// been joined.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/client.h"
#include "services/download/download_retry.h"
#include "services/game_files/file_records.h"

namespace kavo::services {

// One file that ended.
struct FinishedFile {
  FileOutcome outcome;
  bool abnormal = false;                 // the task itself failed (its text is the failure's)
  std::optional<std::string> disk_hash;  // of a file that arrived, read back from the disk
};

struct FetchInput {
  const std::vector<FileInfo>& files;
  const std::vector<size_t>& order;              // the positions to fetch, in list order
  std::vector<std::optional<FileInfo>>& copies;  // filled by position as each file starts
  const http::Client& client;
  const GameFolder& game_folder;  // opened once for the run
  std::stop_token stop;           // no file starts once it is raised; transfers and waits end
};

// Fetches the files of `input.order` on up to kDownloadLimits.parallel_files threads, calling
// `ended` for each file in the order they end. Returns once every thread has been joined; fails
// only when no thread could be started at all (nothing was fetched then).
Status fetch_files(const FetchInput& input, const std::function<void(FinishedFile)>& ended);

}  // namespace kavo::services
