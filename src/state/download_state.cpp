#include "state/download_state.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_targets.h"

namespace kavo::state {

std::atomic<bool> DOWNLOAD_CANCELLED{false};
std::atomic<bool> DOWNLOAD_FINISHED{false};
std::atomic<bool> DOWNLOAD_IN_PROGRESS{false};
std::atomic<uint64_t> DOWNLOADED_BYTES{0};
std::atomic<uint64_t> DOWNLOAD_GENERATION{0};

namespace {

std::shared_mutex current_file_lock;
std::string current_file;

// The per-file map (path -> (text, number)). It stays empty: only reset_download_map touches it.
std::mutex download_map_lock;
std::map<std::string, std::pair<std::string, uint64_t>> DOWNLOAD_STATE;

// Which run holds the guard (0: none). DOWNLOAD_IN_PROGRESS mirrors "owner != 0"; both change
// together under this lock so a stale run can never clear a newer run's flag. The lock also
// orders a run's start against cancels and resets.
std::mutex guard_lock;
uint64_t guard_owner = 0;
uint64_t last_run = 0;

// The stop signals of the runs that have not ended yet. Usually one; an earlier run that a
// reset let go of still winds down and must still hear a cancel.
struct LiveRun {
  uint64_t run;
  std::stop_source stop;
};
std::vector<LiveRun> live_runs;

}  // namespace

void request_download_cancel() {
  std::lock_guard lock(guard_lock);
  DOWNLOAD_CANCELLED.store(true);
  for (LiveRun& live : live_runs) live.stop.request_stop();
}

void mark_download_finished() {
  DOWNLOAD_FINISHED.store(true);
}

void add_downloaded_bytes(uint64_t count) {
  DOWNLOADED_BYTES.fetch_add(count);
}

void subtract_downloaded_bytes(uint64_t count) {
  uint64_t current = DOWNLOADED_BYTES.load();
  while (!DOWNLOADED_BYTES.compare_exchange_weak(current, current > count ? current - count : 0)) {
  }
}

uint64_t get_downloaded_bytes() {
  return DOWNLOADED_BYTES.load();
}

void set_current_download_file(std::string path) {
  std::unique_lock lock(current_file_lock);
  current_file = std::move(path);
}

std::string current_download_file() {
  std::shared_lock lock(current_file_lock);
  return current_file;
}

runtime::Task<void> reset_download_map() {
  // Held across no suspension point, so a plain mutex serves.
  std::lock_guard lock(download_map_lock);
  DOWNLOAD_STATE.clear();
  co_return;
}

void reset_download_state() {
  log::info(log::targets::kDownload, "Resetting download state to allow fresh download attempt");
  {
    std::lock_guard lock(guard_lock);
    DOWNLOAD_GENERATION.fetch_add(1);
    DOWNLOADED_BYTES.store(0);
    DOWNLOAD_CANCELLED.store(false);
    DOWNLOAD_FINISHED.store(false);
    guard_owner = 0;
    DOWNLOAD_IN_PROGRESS.store(false);
  }
  set_current_download_file({});
}

std::optional<InProgressGuard> InProgressGuard::try_acquire(std::optional<uint64_t> counter_base) {
  std::lock_guard lock(guard_lock);
  bool expected = false;
  if (!DOWNLOAD_IN_PROGRESS.compare_exchange_strong(expected, true)) return std::nullopt;
  guard_owner = ++last_run;
  const uint64_t generation = DOWNLOAD_GENERATION.fetch_add(1) + 1;
  if (counter_base) {
    DOWNLOADED_BYTES.store(*counter_base);
    DOWNLOAD_CANCELLED.store(false);
    DOWNLOAD_FINISHED.store(false);
  }
  std::stop_source stop;
  live_runs.push_back({guard_owner, stop});
  return InProgressGuard(guard_owner, generation, std::move(stop));
}

InProgressGuard::InProgressGuard(InProgressGuard&& other) noexcept
    : run_(std::exchange(other.run_, 0)),
      generation_(other.generation_),
      stop_(std::move(other.stop_)) {}

InProgressGuard& InProgressGuard::operator=(InProgressGuard&& other) noexcept {
  if (this != &other) {
    release();
    run_ = std::exchange(other.run_, 0);
    generation_ = other.generation_;
    stop_ = std::move(other.stop_);
  }
  return *this;
}

InProgressGuard::~InProgressGuard() {
  release();
}

bool InProgressGuard::owned() const {
  std::lock_guard lock(guard_lock);
  return run_ != 0 && guard_owner == run_;
}

void InProgressGuard::mark_finished() const {
  std::lock_guard lock(guard_lock);
  if (run_ != 0 && guard_owner == run_) DOWNLOAD_FINISHED.store(true);
}

void InProgressGuard::release() {
  if (run_ == 0) return;
  std::lock_guard lock(guard_lock);
  if (guard_owner == run_) {
    guard_owner = 0;
    DOWNLOAD_IN_PROGRESS.store(false);
  }
  std::erase_if(live_runs, [this](const LiveRun& live) { return live.run == run_; });
  run_ = 0;
}

}  // namespace kavo::state
