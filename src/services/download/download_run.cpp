#include "services/download/download_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>

#include "core/log.h"
#include "http/policy.h"
#include "services/download/download_file.h"
#include "services/download/download_monitor.h"
#include "services/download/download_timings.h"
#include "services/download/download_workers.h"
#include "services/game_files/durable_writes.h"
#include "services/game_files/path_guard.h"
#include "settings/game_config.h"
#include "state/download_state.h"

namespace kavo::services {
namespace {

using RunAnswer = Result<std::vector<uint64_t>>;

constexpr std::string_view kTarget = kDownloadLogTarget;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// "{count} file(s) {what}: {first five}... and {more} more".
std::string report_text(std::string_view what, const std::vector<FailedDownload>& entries) {
  std::string list = fmt::format(
      "{}", fmt::join(format_failed_files(entries, kDownloadLimits.files_in_report), "; "));
  std::string text = fmt::format("{} file(s) {}: {}", entries.size(), what, list);
  if (entries.size() > kDownloadLimits.files_in_report)
    text += fmt::format("... and {} more", entries.size() - kDownloadLimits.files_in_report);
  return text;
}

// The positions to fetch, or none when `stop` was raised meanwhile. Two entries that lead to
// one file (the same path, or a path through a link inside the folder) are fetched once: two
// writers would corrupt it. A path the guard refuses keeps its own entry, so its download
// reports the refusal.
std::optional<std::vector<size_t>> unique_positions(const std::vector<FileInfo>& files,
                                                    const GameFolder& game_folder,
                                                    std::stop_token stop) {
  std::vector<size_t> order;
  std::set<std::string> seen;
  ListPathCheck paths(game_folder);
  for (size_t i = 0; i < files.size(); ++i) {
    // A long list takes a while to resolve; a pause or a new folder meanwhile ends the run.
    if (stop.stop_requested()) return std::nullopt;
    auto resolved = paths.check(files[i].path);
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
  settings.idle_handles = kDownloadLimits.parallel_files;
  auto client = http::build_client(std::move(settings));
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  return client;
}

// The ways a run can end. Each run reaches exactly one, in DownloadRun::finish.
enum class Outcome {
  NothingToFetch,  // an empty list: download_complete
  Completed,       // every file arrived and was confirmed: download_complete
  Failed,          // files could not be fetched or confirmed: the download_error report
  Cancelled,       // a pause, a folder change or the stall watch: download_cancelled
  NotStarted,      // the settings or the client failed before any transfer: the text alone
};

struct End {
  Outcome outcome;
  std::string text = {};    // the report (Failed) or the failure (NotStarted)
  size_t failed_count = 0;  // Failed only
};

// One download run, from the guard it was given to its answer. It goes through its stages in
// order; whichever stage ends it hands its End to finish(), the one place that stops the
// monitor, stores the end in the shared state, releases the guard and only then tells the page.
// Every worker has been joined before finish() runs, so what the page reads or starts when the
// end's event arrives meets a finished run and a final byte count.
class DownloadRun {
 public:
  DownloadRun(bridge::EventSink& events, const std::vector<FileInfo>& files,
              state::InProgressGuard guard, uint64_t base)
      : events_(events),
        files_(files),
        guard_(std::move(guard)),
        base_(base),
        results_(files.size()),
        copies_(files.size()),
        early_hashes_(files.size()) {}
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;
  // Only an exception leaves a run without finish(): the monitor must not outlive the sink
  // it sends to. The guard releases itself; the workers were joined on the way out.
  ~DownloadRun() {
    if (monitor_) monitor_->finish();
  }

  RunAnswer run() {
    if (std::optional<End> end = prepare()) return finish(std::move(*end));
    if (std::optional<End> end = download()) return finish(made_durable(std::move(*end)));
    return finish(made_durable(verify()));
  }

 private:
  enum class Stage { Preparing, Downloading, Verifying, Ended };

  bool cancelled() const { return guard_.cancelled(); }

  // The report of the files that failed in the current stage.
  End failed(const std::vector<FailedDownload>& entries) const {
    std::string_view what =
        stage_ == Stage::Verifying ? "could not be verified" : "failed to download";
    return End{Outcome::Failed, report_text(what, entries), entries.size()};
  }

  // The game folder, the files to fetch, the client and the monitor.
  std::optional<End> prepare() {
    if (files_.empty()) return End{Outcome::NothingToFetch};
    // One game folder for the whole run: a folder chosen meanwhile must not receive, or lose,
    // files of this run (and choosing one stops the run).
    auto config = settings::load_game_config();
    if (!config) return End{Outcome::NotStarted, config.error()};
    // Opened once for every file of the run; a folder that cannot be opened fails each file's
    // own steps, which tell why.
    game_folder_ = open_game_folder(config->game_path);
    durable_.emplace(config->game_path);
    game_folder_.durable = &*durable_;
    auto order = unique_positions(files_, game_folder_, guard_.stop_token());
    if (!order) return End{Outcome::Cancelled};
    order_ = std::move(*order);
    // Every file is fetched whole, so the counter continues from the page's count and ends at
    // it plus the bytes of these files.
    uint64_t total = 0;
    for (size_t index : order_) total = saturating_add(total, files_[index].size);

    const auto start = std::chrono::steady_clock::now();
    auto client = build_download_client();
    if (!client) return End{Outcome::NotStarted, client.error()};
    client_ = std::move(*client);
    if (cancelled()) return End{Outcome::Cancelled};
    monitor_ =
        start_download_monitor(events_, MonitorInput{start, base_, guard_.generation(),
                                                     saturating_add(base_, total), files_.size()});
    return std::nullopt;
  }

  // The files in list order on a fixed number of threads; failures are reported as they come,
  // while later files still start. Ends when every thread has been joined.
  std::optional<End> download() {
    stage_ = Stage::Downloading;
    Status fetched = fetch_files(
        FetchInput{files_, order_, copies_, *client_, game_folder_, guard_.stop_token()},
        [this](FinishedFile done) { collect(std::move(done)); });
    if (!fetched) return End{Outcome::NotStarted, fetched.error()};
    if (cancelled()) return End{Outcome::Cancelled};
    if (!failed_.empty()) return failed(failed_);
    return std::nullopt;
  }

  void collect(FinishedFile done) {
    FileOutcome& outcome = done.outcome;
    if (done.abnormal) {
      log::warn(kTarget, "Task join error: {}", outcome.bytes.error().text);
      failed_.push_back({"unknown", "Join error: " + outcome.bytes.error().text});
      return;
    }
    if (outcome.bytes) {
      results_[outcome.index] = *outcome.bytes;
      early_hashes_[outcome.index] = std::move(done.disk_hash);
      return;
    }
    // Once the run is stopped its files only wind down: their ends are not the page's news.
    if (cancelled()) return;
    const std::string& path = copies_[outcome.index]->path;
    const std::string& error = outcome.bytes.error().text;
    log::warn(kTarget, "File download failed: {} - {}", path, error);
    events_.emit("download_error", Json{{"message", error}, {"file", path}, {"is_partial", true}});
    failed_.push_back({path, error});
  }

  End verify() {
    stage_ = Stage::Verifying;
    Verified verified = verify_downloads(
        VerifyInput{events_, copies_, *client_, game_folder_, guard_.stop_token(), early_hashes_});
    if (verified.stopped || cancelled()) return End{Outcome::Cancelled};
    if (!verified.unconfirmed.empty()) return failed(verified.unconfirmed);
    return End{Outcome::Completed};
  }

  // The files that arrived are forced to the disk together, before the run answers: until then
  // a crash could still take their bytes. When that fails, none of them counts as arrived.
  End made_durable(End end) {
    auto arrived = [](const std::optional<uint64_t>& count) { return count.has_value(); };
    if (!durable_ || std::none_of(results_.begin(), results_.end(), arrived)) return end;
    Status synced = durable_->sync();
    if (synced) return end;
    log::error(kTarget, "{}", synced.error());
    std::vector<FailedDownload> unsure;
    for (size_t i = 0; i < results_.size(); ++i) {
      if (!results_[i]) continue;
      results_[i].reset();
      unsure.push_back({copies_[i]->path, synced.error()});
    }
    // A run that already ends as failed or cancelled says so; only success is taken back.
    if (end.outcome != Outcome::Completed) return end;
    return failed(unsure);
  }

  RunAnswer finish(End end) {
    stage_ = Stage::Ended;
    if (monitor_) monitor_->finish();
    if (end.outcome != Outcome::NothingToFetch && end.outcome != Outcome::NotStarted)
      guard_.mark_finished();
    guard_.release();

    // Only now is the page told: what its handler reads or starts meets this run ended.
    std::vector<uint64_t> answer;
    for (const auto& count : results_)
      if (count) answer.push_back(*count);
    switch (end.outcome) {
      case Outcome::NothingToFetch:
        log::info(kTarget, "No files to download");
        events_.emit("download_complete", nullptr);
        return answer;
      case Outcome::Completed:
        events_.emit("download_verifying",
                     Json{{"status", "completed"}, {"total_files", files_.size()}});
        log::info(kTarget, "Download complete for {} file(s)", files_.size());
        events_.emit("download_complete", nullptr);
        return answer;
      case Outcome::Cancelled:
        log::info(kTarget, "Download cancelled");
        events_.emit("download_cancelled", nullptr);
        return answer;
      case Outcome::Failed:
        events_.emit("download_error",
                     Json{{"message", end.text}, {"file", ""}, {"failed_count", end.failed_count}});
        return fail(std::move(end.text));
      case Outcome::NotStarted:
        return fail(std::move(end.text));
    }
    return fail(std::string("unknown end of a download run"));
  }

  bridge::EventSink& events_;
  const std::vector<FileInfo>& files_;
  state::InProgressGuard guard_;
  const uint64_t base_;
  Stage stage_ = Stage::Preparing;
  GameFolder game_folder_;
  std::optional<DurableWrites> durable_;
  std::vector<size_t> order_;  // the positions to fetch, in list order
  std::optional<http::Client> client_;
  std::optional<DownloadMonitor> monitor_;
  std::vector<std::optional<uint64_t>> results_;  // bytes of each file that arrived
  std::vector<std::optional<FileInfo>> copies_;   // each file that was started
  std::vector<std::optional<std::string>> early_hashes_;
  std::vector<FailedDownload> failed_;
};

}  // namespace

std::vector<std::string> format_failed_files(const std::vector<FailedDownload>& entries,
                                             size_t limit) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < entries.size() && i < limit; ++i)
    texts.push_back(fmt::format("{}: {}", entries[i].path, entries[i].error));
  return texts;
}

Result<std::vector<uint64_t>> download_all_files(bridge::EventSink& events,
                                                 const std::vector<FileInfo>& files,
                                                 std::optional<uint64_t> resume_downloaded) {
  const uint64_t base = resume_downloaded.value_or(0);
  // The counter, the cancel flag and the finished flag are set in the same step as the guard is
  // taken, so a cancel from then on is never lost; an empty list touches none of them.
  std::optional<state::InProgressGuard> guard =
      state::InProgressGuard::try_acquire(files.empty() ? std::nullopt : std::optional(base));
  if (!guard) return fail(std::string(state::kDownloadAlreadyInProgress));
  return DownloadRun(events, files, std::move(*guard), base).run();
}

}  // namespace kavo::services
