#pragma once

// Every limit of the game-file download in one place. The counts: files at once, attempts and
// files named in a report. The waits: the client's connect limit and read gap, the retry
// back-off, the verification waits, the progress monitor's tick and its stall limit. The
// launcher uses these values; tests scale the waits down so that minutes of waiting take
// moments, and every wait ends at once when its stop signal is raised.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace kavo::services {

struct DownloadLimits {
  size_t parallel_files = 16;        // transfers at once (one thread each)
  uint8_t max_retries = 5;           // retries of a file after a failure worth retrying
  uint8_t unreachable_attempts = 3;  // attempts before an unreachable server ends a file
  int hash_attempts = 5;             // verification: reads of a file to hash it
  int redownloads = 3;               // verification: downloads again after a hash mismatch
  int open_attempts = 3;             // verification: opens of a file to hash it
  size_t files_in_report = 5;        // failed files named in the error report
};

inline constexpr DownloadLimits kDownloadLimits{};

struct DownloadTimings {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds read_gap{120'000};
  std::chrono::milliseconds retry_base{500};  // wait before retry n: base x 2^n, capped
  std::chrono::milliseconds retry_cap{30'000};
  std::chrono::milliseconds verify_base{500};  // waits between hashing attempts, re-downloads
  std::chrono::milliseconds open_base{500};    // waits between attempts to open a file to hash
  std::chrono::milliseconds tick{500};         // the progress monitor's period
  std::chrono::milliseconds second{1'000};     // the unit the stall limit is counted in
  int stall_seconds = 120;                     // whole seconds without a new byte
};

const DownloadTimings& download_timings();

#ifdef KAVO_TESTING
// Test builds only: the waits that only pace the run (the retry back-off, the verification waits,
// the progress monitor's tick) multiplied by `factor` (at least 1 ms each).
void scale_download_timings(double factor);
// Test builds only: the limits that end a transfer or the run for silence (the connect limit,
// the read gap, the stall limit's unit) multiplied by `factor` (at least 1 ms each). They stay
// as shipped unless a test is about them: a limit scaled down decides on a busy machine what
// the test did not mean to ask.
void scale_download_limits(double factor);
#endif

// Sleeps for `duration` unless `stop` is raised first; true when the whole time passed.
bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace kavo::services
