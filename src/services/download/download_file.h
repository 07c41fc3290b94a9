#pragma once

// One attempt at one game file: the whole file is fetched from its first byte into the game
// folder, streamed through a 1 MiB buffer, counted into the shared byte counter as it arrives
// and checked against the list's size. The run forces all its files to disk together once they
// are in (`DurableWrites`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/log_targets.h"
#include "http/client.h"
#include "platform/beneath.h"
#include "services/download/download_errors.h"
#include "services/game_files/file_records.h"
#include "services/game_files/path_guard.h"

namespace kavo::services {

inline constexpr std::string_view kDownloadLogTarget = log::targets::kDownload;

// The byte position of the first "/files/" in `url` (exact, case-sensitive), if any.
std::optional<size_t> find_files_segment(std::string_view url);
std::string url_head_before(std::string_view url, size_t position);
std::string url_tail_from(std::string_view url, size_t position);
// The address a file is fetched from: the first "/files/" cut out, head and tail joined
// directly ("/base/files/Data/a.pak" -> "/baseData/a.pak"); unchanged without it.
std::string rewrite_download_url(std::string_view url);

// A 1 MiB buffer in front of a file being written. What is still buffered when the writer is
// dropped without flush() never reaches the file.
class DownloadWriter {
 public:
  static constexpr size_t kBufferSize = 1024 * 1024;
  // Every this many bytes written, the disk is asked to start on them.
  static constexpr uint64_t kWritebackStep = 8 * 1024 * 1024;
  explicit DownloadWriter(platform::OpenFile file);

  Status write(std::string_view bytes);
  // The buffer to the file, and the disk asked to start on what it was not asked for yet
  // (nothing waits for the disk).
  Status flush();

 private:
  Status put(std::string_view bytes);

  platform::OpenFile file_;
  std::string buffer_;
  uint64_t written_ = 0;
  uint64_t handed_to_disk_ = 0;
};
DownloadWriter new_download_writer(platform::OpenFile file);

using Downloaded = std::expected<uint64_t, DownloadFailure>;

// Downloads `file` into `game_folder` (the run's folder, opened once when the run began) through
// `client`. Answers the bytes written (the file's size) or the failure; "cancelled" when the
// run's stop signal ended it. The path guard judges the path before the trusted-host rule
// judges the address; a file either refuses is never touched. A local file failure is the
// system's text alone (the retry puts the list path in front). The bytes of a failed attempt
// are taken back from the counter: the next attempt fetches the whole file again.
Downloaded download_file(const FileInfo& file, const http::Client& client,
                         const GameFolder& game_folder, std::stop_token stop);

}  // namespace kavo::services
