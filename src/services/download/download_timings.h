#pragma once

// Every wait of the game-file download in one place: the client's connect limit and read gap,
// the retry back-off, the verification waits, the progress monitor's tick and its stall limit.
// The launcher uses these values; tests scale them down so that minutes of waiting take
// moments, and every wait ends at once when its stop signal is raised.

#include <chrono>
#include <stop_token>

namespace kavo::services {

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
// Test builds only: every duration multiplied by `factor` (at least 1 ms each).
void scale_download_timings(double factor);
#endif

// Sleeps for `duration` unless `stop` is raised first; true when the whole time passed.
bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace kavo::services
