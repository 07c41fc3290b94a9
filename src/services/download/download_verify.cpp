/*
 * Hashes the downloaded game files and decides, file by file, whether each is confirmed.
 * verify_downloads walks the run's copies in list order. For each file it reuses the hash read
 * back right after the download when there is one, and otherwise hashes through verify_file_hash,
 * up to five times. A mismatch deletes the file and fetches it again through download_file, up to
 * three times. Progress reaches the page as download_verifying events with a status field, and the
 * run's stop token is checked between steps so that a cancel answers stopped instead of a partial
 * list.
 */
#include "services/download/download_verify.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/log.h"
#include "platform/beneath.h"
#include "services/download/download_file.h"
#include "services/download/download_timings.h"
#include "services/game_files/path_guard.h"
#include "services/game_files/sha256.h"
#include "state/download_state.h"

namespace kavo::services {
namespace {

constexpr std::string_view kTarget = kDownloadLogTarget;
constexpr int kHashAttempts = kDownloadLimits.hash_attempts;
constexpr int kRedownloads = kDownloadLimits.redownloads;
constexpr int kOpenAttempts = kDownloadLimits.open_attempts;
constexpr std::string_view kPersistentMismatch =
    "persistent hash mismatch after redownload attempts";

// base x 2^exponent in the current time scale.
std::chrono::milliseconds doubled(std::chrono::milliseconds base, int exponent) {
  // The exponent stays small here (at most 3), so the shift cannot overflow.
  return base * (1 << exponent);
}

constexpr std::string_view kCancelled = "cancelled";

bool cancelled(std::stop_token stop) {
  return stop.stop_requested();
}

Json status_event(std::string_view status) {
  return Json{{"status", status}};
}

// The file's length on disk, 0 when it cannot be read.
uint64_t length_on_disk(const GameFolder& game_folder, std::string_view relative) {
  auto file = open_game_file_for_read(game_folder, relative);
  if (!file || !*file) return 0;
  auto stat = (*file)->stat();
  return stat ? stat->size : 0;
}

void remove_mismatched(const VerifyInput& input, const FileInfo& file) {
  if (auto removed = remove_game_file(input.game_folder, file.path); !removed)
    log::warn(kTarget, "Failed to remove {}: {}", file.path, removed.error().text);
  // The listed size is taken off the shared byte counter even when the removal itself failed.
  state::subtract_downloaded_bytes(file.size);
}

// Up to five hashing attempts; none when no attempt produced a hash (the reason is kept).
std::optional<std::string> hash_with_retries(const VerifyInput& input, size_t index,
                                             const FileInfo& file, std::string& reason) {
  // A hash taken by the fetching thread stands for the first attempt, so a file is normally read
  // only once. Under a raised stop the early hash is not used, and the loop below then breaks at
  // once.
  if (!cancelled(input.stop) && input.early_hashes[index]) return input.early_hashes[index];
  const auto base = download_timings().verify_base;
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kHashAttempts; ++attempt) {
    if (cancelled(input.stop)) break;
    if (attempt >= 2) {
      Json event = status_event("verify_retry");
      event["file"] = file.path;
      event["attempt"] = attempt;
      event["max_attempts"] = kHashAttempts;
      event["reason"] = last_error.value_or("");
      input.events.emit("download_verifying", std::move(event));
      // The waits before attempts 2 to 5 are base x 1, 2, 4 and 8, which is 500, 1000, 2000 and
      // 4000 ms at the default base. A stop during a wait ends the attempts.
      if (!wait_unless_stopped(doubled(base, attempt - 2), input.stop)) break;
    }
    Result<std::string> hash = verify_file_hash(input.game_folder, file.path, input.stop);
    if (hash) return *hash;
    log::warn(kTarget, "Verification attempt {}/{} failed for {}: {}", attempt, kHashAttempts,
              file.path, hash.error());
    last_error = hash.error();
  }
  // Only reached when every attempt failed or a stop broke the loop. The caller tells these two
  // cases apart by checking the stop again.
  reason = last_error.value_or("unknown error");
  log::warn(kTarget, "Could not verify {} after {} attempts ({})", file.path, kHashAttempts,
            reason);
  Json event = status_event("verify_skipped");
  event["file"] = file.path;
  event["reason"] = reason;
  input.events.emit("download_verifying", std::move(event));
  return std::nullopt;
}

// A file whose content differs: deleted and fetched again, up to three times. True when a
// fetched copy has the right hash.
bool redownload(const VerifyInput& input, const FileInfo& file, std::string_view actual) {
  // The length is read before the removal, so the log and the event show the size of the copy that
  // actually failed.
  const uint64_t actual_size = length_on_disk(input.game_folder, file.path);
  log::warn(kTarget,
            "Hash mismatch for {}: expected {} but got {} (size: {} bytes, expected: {} bytes), "
            "redownloading",
            file.path, file.hash, actual, actual_size, file.size);
  Json mismatch = status_event("hash_mismatch");
  mismatch["file"] = file.path;
  mismatch["expected_size"] = file.size;
  mismatch["actual_size"] = actual_size;
  input.events.emit("download_verifying", std::move(mismatch));
  remove_mismatched(input, file);

  const auto base = download_timings().verify_base;
  for (int attempt = 1; attempt <= kRedownloads; ++attempt) {
    if (cancelled(input.stop)) return false;
    log::info(kTarget, "Redownload attempt {}/{} for {} (hash mismatch)", attempt, kRedownloads,
              file.path);
    Json retrying = status_event("retrying");
    retrying["file"] = file.path;
    retrying["attempt"] = attempt;
    retrying["max_attempts"] = kRedownloads;
    input.events.emit("download_verifying", std::move(retrying));

    // Each failed or mismatched copy is removed before the next attempt, so each fetch starts with
    // no file on disk.
    Downloaded fetched = download_file(file, input.client, input.game_folder, input.stop);
    if (!fetched) {
      log::warn(kTarget, "Redownload attempt {}/{} failed for {}: {}", attempt, kRedownloads,
                file.path, fetched.error().text);
    } else if (Result<std::string> hash =
                   verify_file_hash(input.game_folder, file.path, input.stop);
               !hash) {
      log::warn(kTarget, "Failed to verify hash after redownload: {}", hash.error());
      Json error = status_event("verification_error");
      error["file"] = file.path;
      error["error"] = hash.error();
      error["attempt"] = attempt;
      error["max_attempts"] = kRedownloads;
      input.events.emit("download_verifying", std::move(error));
    } else if (same_hash(*hash, file.hash)) {
      log::info(kTarget, "Successfully redownloaded and verified {}", file.path);
      return true;
    } else {
      log::warn(kTarget, "Redownload of {} still has hash mismatch: expected {}, got {}", file.path,
                file.hash, *hash);
      // A second mismatch subtracts the size from the counter again, once for each copy fetched.
      remove_mismatched(input, file);
    }
    // After attempts 1 and 2 the waits are base x 2 and base x 4 (1000 and 2000 ms by default).
    // There is no wait after the last attempt.
    if (attempt < kRedownloads && !wait_unless_stopped(doubled(base, attempt), input.stop))
      return false;
  }
  return false;
}

}  // namespace

Result<std::string> verify_file_hash(const GameFolder& game_folder, std::string_view relative,
                                     std::stop_token stop) {
  const auto base = download_timings().open_base;
  std::optional<platform::OpenFile> file;
  std::string error;
  // The waits after failed opens 1 and 2 are base x 1 and base x 2 (500 and 1000 ms by default).
  // The third failure ends the attempts.
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    auto opened = open_game_file_for_read(game_folder, relative);
    if (opened && *opened) {
      file = std::move(**opened);
      break;
    }
    // A call that succeeds with no file is reported with the text of a missing file, so that case
    // has a readable reason too.
    error = opened ? std::string("No such file or directory") : opened.error().text;
    if (attempt == kOpenAttempts) break;
    auto wait = doubled(base, attempt - 1);
    log::debug(kTarget, "File open attempt {}/{} failed for {}, retrying in {}ms: {}", attempt,
               kOpenAttempts, (game_folder.path / std::string(relative)).string(), wait.count(),
               error);
    if (!wait_unless_stopped(wait, stop)) break;
  }
  // A stop raised during the waits answers "cancelled" even if a later open had succeeded.
  if (cancelled(stop)) return fail(std::string(kCancelled));
  if (!file) {
    return fail(fmt::format(
        "Failed to open file after {} attempts: {} - try deleting the file and relaunching the "
        "launcher",
        kOpenAttempts, error));
  }
  file->advise_sequential();
  Sha256 digest;
  std::array<char, 65536> buffer;
  while (true) {
    if (cancelled(stop)) return fail(std::string(kCancelled));
    Result<size_t> got = file->read(buffer);
    if (!got) {
      return fail(fmt::format(
          "Failed to read file during verification: {} - try deleting the file and relaunching "
          "the launcher",
          got.error()));
    }
    // A read of zero bytes is taken as the end of the file.
    if (*got == 0) break;
    digest.update(std::string_view(buffer.data(), *got));
  }
  return digest.finish_hex();
}

Verified verify_downloads(const VerifyInput& input) {
  const size_t n = input.copies.size();
  input.events.emit("download_verifying", Json{{"status", "started"}, {"total_files", n}});
  std::vector<FailedDownload> unconfirmed;
  const Verified stopped{true, {}};
  uint64_t verified = 0;
  for (size_t index = 0; index < n; ++index) {
    if (cancelled(input.stop)) return stopped;
    // A position with no copy was never started, or was skipped as a second entry for the same
    // file, so there is nothing of it to verify.
    if (!input.copies[index]) continue;
    const FileInfo& file = *input.copies[index];
    // A file that vanished after its download is not there to be played: it is reported.
    auto present = open_game_file_for_read(input.game_folder, file.path);
    if (!present || !*present) {
      unconfirmed.push_back(
          {file.path, present ? "File missing after download" : present.error().text});
      continue;
    }
    // The count shown in events numbers the files found on disk, not the files confirmed, so it
    // can lag behind the position in the list.
    ++verified;
    Json event = status_event("verifying");
    event["file"] = file.path;
    event["verified"] = verified;
    event["total_files"] = n;
    input.events.emit("download_verifying", std::move(event));

    std::string reason;
    std::optional<std::string> hash = hash_with_retries(input, index, file, reason);
    if (!hash) {
      // A missing hash under a raised stop comes from the stop, not from the file, so the whole
      // phase answers stopped.
      if (cancelled(input.stop)) return stopped;
      unconfirmed.push_back({file.path, "Could not verify: " + reason});
      continue;
    }
    if (same_hash(*hash, file.hash)) continue;
    if (redownload(input, file, *hash)) continue;
    // Redownload also answers false when stopped, and that case must not be reported as a
    // persistent mismatch.
    if (cancelled(input.stop)) return stopped;
    log::warn(kTarget,
              "Skipping {} after {} failed attempts - file may be corrupted. Try 'Repair Game "
              "Files' if you experience issues.",
              file.path, kRedownloads);
    Json skipped = status_event("file_skipped");
    skipped["file"] = file.path;
    skipped["reason"] = kPersistentMismatch;
    input.events.emit("download_verifying", std::move(skipped));
    unconfirmed.push_back({file.path, std::string(kPersistentMismatch)});
  }
  // A stop after the last file's check still leaves nothing to report as confirmed.
  if (cancelled(input.stop)) return stopped;
  return Verified{false, std::move(unconfirmed)};
}

}  // namespace kavo::services
