#pragma once

// The shared state of the download road: flags and counters that the download run, its file
// tasks, the progress monitor and the inline commands read and change at the same time. Every
// access is a sequentially consistent atomic operation (the default of std::atomic).

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "runtime/runtime.h"

namespace kavo::state {

// True once a cancel is asked for; cleared only by the start of a run and reset_download_state.
extern std::atomic<bool> DOWNLOAD_CANCELLED;
// True when a run has ended (the monitor stops on it).
extern std::atomic<bool> DOWNLOAD_FINISHED;
// True while a run holds the in-progress guard. Change it only through InProgressGuard and
// reset_download_state, never by a plain store.
extern std::atomic<bool> DOWNLOAD_IN_PROGRESS;
// Bytes of the current run written so far (with the resume base).
extern std::atomic<uint64_t> DOWNLOADED_BYTES;
// Raised at the start of every run and by reset_download_state; a monitor stops when it moves.
extern std::atomic<uint64_t> DOWNLOAD_GENERATION;

inline constexpr std::string_view kDownloadAlreadyInProgress = "Download already in progress";

// DOWNLOAD_CANCELLED := true, and the stop signal of every run that has not ended yet is
// raised (InProgressGuard::stop_token), so its transfers and waits end promptly.
void request_download_cancel();
void mark_download_finished();

// DOWNLOADED_BYTES += count (one fetch-and-add).
void add_downloaded_bytes(uint64_t count);
// DOWNLOADED_BYTES -= count, never below 0, without losing a concurrent addition.
void subtract_downloaded_bytes(uint64_t count);
uint64_t get_downloaded_bytes();

// The relative path of the file the single-file download began last.
void set_current_download_file(std::string path);
std::string current_download_file();

// Empties the per-file download map. A folder change and clearing the cache drop it with the
// rest of the old folder's state; no step of the download writes into it.
runtime::Task<void> reset_download_map();

// Raises the generation (a running monitor stops), zeroes the bytes, clears the three flags,
// then the current file name; releases whatever run held the guard. A run that was asked to
// stop stays stopped: its own stop signal is never lowered.
void reset_download_state();

// The in-progress guard of one run, and the run's stop signal. It is owned by the run that
// took it: after reset_download_state (and maybe a newer run taking the guard), this run's
// release and finish touch nothing, so an old run's end can never free a newer run's guard.
class InProgressGuard {
 public:
  // Takes the guard when no run holds it and raises DOWNLOAD_GENERATION; none means "Download
  // already in progress" and nothing was changed. With `counter_base` (a run with files to
  // fetch) it also stores DOWNLOADED_BYTES := base, DOWNLOAD_CANCELLED := false and
  // DOWNLOAD_FINISHED := false. All of it is one step as seen by request_download_cancel and
  // reset_download_state: a cancel that comes after it always reaches this run, and a folder
  // change's zeroing of the counter is never overwritten by this run's base.
  static std::optional<InProgressGuard> try_acquire(
      std::optional<uint64_t> counter_base = std::nullopt);

  InProgressGuard(InProgressGuard&& other) noexcept;
  // Releases the guard held so far, then takes over `other`'s.
  InProgressGuard& operator=(InProgressGuard&& other) noexcept;
  InProgressGuard(const InProgressGuard&) = delete;
  InProgressGuard& operator=(const InProgressGuard&) = delete;
  // Releases as `release` does: the run's task may be dropped at any suspension point.
  ~InProgressGuard();

  // This run's value of DOWNLOAD_GENERATION.
  uint64_t generation() const { return generation_; }
  // Raised by every request_download_cancel from the moment the guard was taken until release,
  // and never lowered: the run's one answer to "was I cancelled?".
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool cancelled() const { return stop_.stop_requested(); }

  // True while this run still holds the guard.
  bool owned() const;
  // DOWNLOAD_FINISHED := true, only while this run still holds the guard.
  void mark_finished() const;
  // DOWNLOAD_IN_PROGRESS := false, only while this run still holds the guard; from then on no
  // cancel reaches this run. Idempotent.
  void release();

 private:
  InProgressGuard(uint64_t run, uint64_t generation, std::stop_source stop)
      : run_(run), generation_(generation), stop_(std::move(stop)) {}
  uint64_t run_ = 0;  // 0 once released or moved from
  uint64_t generation_ = 0;
  std::stop_source stop_;
};

}  // namespace kavo::state
