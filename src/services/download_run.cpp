#include "services/download_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "infrastructure/http/policy.h"
#include "services/download_file.h"
#include "services/download_monitor.h"
#include "services/download_retry.h"
#include "services/download_timings.h"
#include "services/path_guard.h"
#include "settings/game_config.h"
#include "state/download_state.h"

namespace kavo::services {
namespace {

constexpr std::string_view kTarget = kDownloadLogTarget;
constexpr size_t kReportLimit = 5;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// "{count} file(s) {what}: {first five}... and {more} more".
std::string report_text(std::string_view what, const std::vector<FailedDownload>& entries) {
  std::string list = fmt::format("{}", fmt::join(format_failed_files(entries, kReportLimit), "; "));
  std::string text = fmt::format("{} file(s) {}: {}", entries.size(), what, list);
  if (entries.size() > kReportLimit)
    text += fmt::format("... and {} more", entries.size() - kReportLimit);
  return text;
}

// The file tasks' results, handed from the workers to the run in the order they end.
struct Finished {
  FileOutcome outcome;
  bool abnormal = false;                 // the task itself failed (its text is the failure's)
  std::optional<std::string> disk_hash;  // of a file that arrived, read back from the disk
};

// What the run and its workers share: which file starts next, and what has ended.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<size_t> order;  // positions to fetch, in list order
  size_t next = 0;
  size_t workers_left = 0;
  std::deque<Finished> finished;
  bool cancel_emitted = false;
};

// Everything a worker needs; it lives on the run's stack until every worker has ended.
struct RunContext {
  commands::EventSink& window;
  const std::vector<FileInfo>& files;
  std::vector<std::optional<FileInfo>>& copies;
  const http::Client& client;
  const std::filesystem::path& game_folder;
  std::stop_token stop;
  Board& board;
};

// Takes the next file in list order; none when the list is done or a cancel stops the start.
std::optional<size_t> take_next(RunContext& run) {
  std::lock_guard lock(run.board.mutex);
  Board& board = run.board;
  if (board.next >= board.order.size()) return std::nullopt;
  if (state::DOWNLOAD_CANCELLED.load()) {
    board.next = board.order.size();
    board.cancel_emitted = true;
    run.window.emit("download_cancelled", nullptr);
    return std::nullopt;
  }
  size_t index = board.order[board.next++];
  run.copies[index] = run.files[index];
  return index;
}

void work(RunContext& run) {
  while (std::optional<size_t> index = take_next(run)) {
    Finished done;
    try {
      const FileInfo& file = run.files[*index];
      done.outcome = download_file_with_retry(file, *index, run.client, run.game_folder, run.stop);
      // Read back at once, while the file is still in the page cache and other files are
      // still arriving: verification then needs no second pass over every byte.
      if (done.outcome.bytes) {
        Result<std::string> hash = verify_file_hash(run.game_folder, file.path, run.stop);
        if (hash) done.disk_hash = std::move(*hash);
      }
    } catch (const std::exception& e) {
      done = Finished{FileOutcome{*index, fail(std::string(e.what()))}, true};
    } catch (...) {
      done = Finished{FileOutcome{*index, fail(std::string("unknown failure"))}, true};
    }
    std::lock_guard lock(run.board.mutex);
    run.board.finished.push_back(std::move(done));
    run.board.changed.notify_all();
  }
  std::lock_guard lock(run.board.mutex);
  --run.board.workers_left;
  run.board.changed.notify_all();
}

// The next ended task, or none when every worker has ended and nothing is left.
std::optional<Finished> next_finished(Board& board) {
  std::unique_lock lock(board.mutex);
  board.changed.wait(lock, [&] { return !board.finished.empty() || board.workers_left == 0; });
  if (board.finished.empty()) return std::nullopt;
  Finished done = std::move(board.finished.front());
  board.finished.pop_front();
  return done;
}

// The positions to fetch. Two entries that lead to one file (the same path, or a path through a
// link inside the folder) are fetched once: two writers would corrupt it. A path the guard
// refuses keeps its own entry, so its download reports the refusal.
std::vector<size_t> unique_positions(const std::vector<FileInfo>& files,
                                     const std::filesystem::path& game_folder) {
  std::vector<size_t> order;
  std::set<std::string> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    auto resolved = check_file_path(game_folder, files[i].path);
    // An unresolved key starts with a line break, so it never equals an absolute path.
    std::string key = resolved ? resolved->string() : "\n" + files[i].path;
    if (seen.insert(std::move(key)).second) {
      order.push_back(i);
    } else {
      log::warn(kTarget, "Skipping a second list entry for {}", files[i].path);
    }
  }
  return order;
}

Result<http::Client> build_download_client() {
  http::ClientSettings settings = http::client_settings(http::ClientUse::GameDownloads);
  settings.connect_timeout = download_timings().connect;
  settings.read_gap = download_timings().read_gap;
  auto client = http::build_client(std::move(settings));
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  return client;
}

}  // namespace

std::vector<std::string> format_failed_files(const std::vector<FailedDownload>& entries,
                                             size_t limit) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < entries.size() && i < limit; ++i)
    texts.push_back(fmt::format("{}: {}", entries[i].path, entries[i].error));
  return texts;
}

Result<std::vector<uint64_t>> download_all_files(commands::EventSink& window,
                                                 const std::vector<FileInfo>& files,
                                                 std::optional<uint64_t> resume_downloaded) {
  std::optional<state::InProgressGuard> guard = state::InProgressGuard::try_acquire();
  if (!guard) return fail(std::string(state::kDownloadAlreadyInProgress));
  const uint64_t generation = state::DOWNLOAD_GENERATION.fetch_add(1) + 1;

  if (files.empty()) {
    log::info(kTarget, "No files to download");
    window.emit("download_complete", nullptr);
    guard->release();
    return std::vector<uint64_t>{};
  }
  // One game folder for the whole run: a folder chosen meanwhile must not receive, or lose,
  // files of this run.
  auto config = settings::load_game_config();
  if (!config) return fail(config.error());
  const std::filesystem::path game_folder = config->game_path;

  const size_t n = files.size();
  Board board;
  board.order = unique_positions(files, game_folder);
  // Every file is fetched whole, so the counter continues from the page's count and ends at it
  // plus the bytes of these files.
  uint64_t total = 0;
  for (size_t index : board.order) total = saturating_add(total, files[index].size);
  const uint64_t base = resume_downloaded.value_or(0);
  const uint64_t run_total = saturating_add(base, total);

  std::vector<std::optional<uint64_t>> results(n);
  std::vector<std::optional<FileInfo>> copies(n);
  std::vector<std::optional<std::string>> early_hashes(n);
  state::DOWNLOADED_BYTES.store(base);
  state::DOWNLOAD_CANCELLED.store(false);
  state::DOWNLOAD_FINISHED.store(false);
  std::stop_token stop = state::begin_download_stop_signal();
  const auto start = std::chrono::steady_clock::now();

  auto client = build_download_client();
  if (!client) return fail(client.error());
  DownloadMonitor monitor =
      start_download_monitor(window, MonitorInput{start, base, generation, run_total, n});

  std::vector<FailedDownload> failed;
  {
    RunContext run{window, files, copies, *client, game_folder, stop, board};
    board.workers_left = std::min(kParallelDownloads, board.order.size());
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < board.workers_left; ++i) workers.emplace_back([&run] { work(run); });

    // Failures are reported as they come, while later files are still starting.
    while (std::optional<Finished> done = next_finished(board)) {
      FileOutcome& outcome = done->outcome;
      if (done->abnormal) {
        log::warn(kTarget, "Task join error: {}", outcome.bytes.error());
        failed.push_back({"unknown", "Join error: " + outcome.bytes.error()});
      } else if (outcome.bytes) {
        results[outcome.index] = *outcome.bytes;
        early_hashes[outcome.index] = std::move(done->disk_hash);
      } else if (outcome.bytes.error() == "cancelled") {
        window.emit("download_cancelled", nullptr);
        std::lock_guard lock(board.mutex);
        board.cancel_emitted = true;
        state::request_download_cancel();
        break;
      } else {
        const std::string& path = copies[outcome.index]->path;
        const std::string& error = outcome.bytes.error();
        log::warn(kTarget, "File download failed: {} - {}", path, error);
        window.emit("download_error",
                    Json{{"message", error}, {"file", path}, {"is_partial", true}});
        failed.push_back({path, error});
      }
    }
    // The workers see the stop signal within about a second; none outlives the run.
  }

  auto report_failure =
      [&](std::string_view what,
          const std::vector<FailedDownload>& entries) -> Result<std::vector<uint64_t>> {
    monitor.finish();
    std::string report = report_text(what, entries);
    window.emit("download_error",
                Json{{"message", report}, {"file", ""}, {"failed_count", entries.size()}});
    guard->mark_finished();
    guard->release();
    return fail(std::move(report));
  };
  if (!failed.empty() && !state::DOWNLOAD_CANCELLED.load())
    return report_failure("failed to download", failed);

  std::vector<uint64_t> answer;
  for (const auto& count : results)
    if (count) answer.push_back(*count);

  auto end_cancelled = [&] {
    monitor.finish();
    log::info(kTarget, "Download cancelled");
    // The page always learns that the run ended as cancelled.
    if (!board.cancel_emitted) window.emit("download_cancelled", nullptr);
    guard->mark_finished();
    guard->release();
    return answer;
  };
  if (state::DOWNLOAD_CANCELLED.load()) return end_cancelled();

  std::vector<FailedDownload> unconfirmed =
      verify_downloads(VerifyInput{window, copies, *client, game_folder, stop, early_hashes});
  if (state::DOWNLOAD_CANCELLED.load()) return end_cancelled();
  if (!unconfirmed.empty()) return report_failure("could not be verified", unconfirmed);

  monitor.finish();
  window.emit("download_verifying", Json{{"status", "completed"}, {"total_files", n}});
  log::info(kTarget, "Download complete for {} file(s)", n);
  window.emit("download_complete", nullptr);
  guard->mark_finished();
  guard->release();
  return answer;
}

}  // namespace kavo::services
