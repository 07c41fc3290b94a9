#pragma once

// The verification phase of a download run: every downloaded file is hashed and compared with
// its list entry; a file that differs is fetched again, up to three times. A file that cannot
// be confirmed is reported, never taken as correct.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/event_sink.h"
#include "core/result.h"
#include "http/client.h"
#include "services/game_files/file_records.h"
#include "services/game_files/path_guard.h"

namespace kavo::services {

// A file the run could not bring in or confirm, and why.
struct FailedDownload {
  std::string path;
  std::string error;
};

// The SHA-256 of the file at `relative` beneath `game_folder` as 64 lower-case hexadecimal
// digits, read 64 KiB at a time. Opening is tried three times with growing waits. A raised
// `stop` ends the waits and the reading: the answer is then "cancelled", never a hash.
Result<std::string> verify_file_hash(const GameFolder& game_folder, std::string_view relative,
                                     std::stop_token stop);

struct VerifyInput {
  bridge::EventSink& events;
  const std::vector<std::optional<FileInfo>>& copies;  // the run's files, by position
  const http::Client& client;
  const GameFolder& game_folder;  // opened once for the run
  std::stop_token stop;           // the run's: raised when it is cancelled
  // By position: the hash each file had on disk right after its download (read back by the
  // thread that fetched it, while other files still arrive), used as the first hashing attempt.
  const std::vector<std::optional<std::string>>& early_hashes;
};

struct Verified {
  // The run's stop ended the phase before every file was confirmed: nothing of it counts.
  bool stopped = false;
  // The files that could not be confirmed, in list order.
  std::vector<FailedDownload> unconfirmed;
};

// Verifies the files in list order; every file is either confirmed, listed as unconfirmed, or
// the phase answers that it was stopped.
Verified verify_downloads(const VerifyInput& input);

}  // namespace kavo::services
