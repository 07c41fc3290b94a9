#pragma once

// The shared state of the download road: flags and counters that the download run, its file
// tasks, the progress monitor and the inline commands read and change at the same time. Every
// access is a sequentially consistent atomic operation (the default of std::atomic).

#include <atomic>
#include <cstdint>
#include <map>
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

// DOWNLOAD_CANCELLED := true, and the stop signal of the current run is raised, so its
// transfers and waits end within about a second instead of at their next chunk.
void request_download_cancel();
void mark_download_finished();

// A fresh stop signal for a run that begins (after it cleared DOWNLOAD_CANCELLED); raised by
// request_download_cancel. A cancel already flagged raises it at once.
std::stop_token begin_download_stop_signal();

// DOWNLOADED_BYTES += count (one fetch-and-add).
void add_downloaded_bytes(uint64_t count);
// DOWNLOADED_BYTES -= count, never below 0, without losing a concurrent addition.
void subtract_downloaded_bytes(uint64_t count);
uint64_t get_downloaded_bytes();

// The relative path of the file the single-file download began last.
void set_current_download_file(std::string path);
std::string current_download_file();

// The per-file map (path -> (text, number)); nothing fills it, callers only empty it.
using DownloadMap = std::map<std::string, std::pair<std::string, uint64_t>>;
runtime::Task<void> reset_download_map();
size_t download_map_size();

// Raises the generation (a running monitor stops), zeroes the bytes, clears the three flags,
// then the current file name; releases whatever run held the guard.
void reset_download_state();

// The in-progress guard of one run. It is owned by the run that took it: after
// reset_download_state (and maybe a newer run taking the guard), this run's release and
// finish touch nothing, so an old run's end can never free a newer run's guard.
class InProgressGuard {
 public:
  // Takes the guard when no run holds it; none means "Download already in progress" and
  // nothing was changed.
  static std::optional<InProgressGuard> try_acquire();

  InProgressGuard(InProgressGuard&& other) noexcept;
  // Releases the guard held so far, then takes over `other`'s.
  InProgressGuard& operator=(InProgressGuard&& other) noexcept;
  InProgressGuard(const InProgressGuard&) = delete;
  InProgressGuard& operator=(const InProgressGuard&) = delete;
  // Releases as `release` does: the run's task may be dropped at any suspension point.
  ~InProgressGuard();

  // True while this run still holds the guard.
  bool owned() const;
  // DOWNLOAD_FINISHED := true, only while this run still holds the guard.
  void mark_finished() const;
  // DOWNLOAD_IN_PROGRESS := false, only while this run still holds the guard. Idempotent.
  void release();

 private:
  explicit InProgressGuard(uint64_t run) : run_(run) {}
  uint64_t run_ = 0;  // 0 once released or moved from
};

}  // namespace kavo::state
