/*
 * Holds the one shared set of download waits and limits, starting from the struct's defaults; test
 * builds can replace chosen fields with scaled copies of those defaults.
 */
#include "services/download/download_timings.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kavo::services {
namespace {

DownloadTimings timings;

}  // namespace

const DownloadTimings& download_timings() {
  return timings;
}

#ifdef KAVO_TESTING
namespace {

// The product is truncated toward zero and then raised to 1 ms. With factor 0.001, 500 ms gives
// 0.5, which truncates to 0 and becomes 1 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds value, double factor) {
  auto count = static_cast<long long>(static_cast<double>(value.count()) * factor);
  return std::chrono::milliseconds(std::max(1LL, count));
}

}  // namespace

void scale_download_timings(double factor) {
  // Each field is scaled from a fresh default, so a second call replaces the first instead of
  // compounding it.
  DownloadTimings base;
  timings.retry_base = scaled(base.retry_base, factor);
  timings.retry_cap = scaled(base.retry_cap, factor);
  timings.verify_base = scaled(base.verify_base, factor);
  timings.open_base = scaled(base.open_base, factor);
  timings.tick = scaled(base.tick, factor);
}

void scale_download_limits(double factor) {
  DownloadTimings base;
  timings.connect = scaled(base.connect, factor);
  timings.read_gap = scaled(base.read_gap, factor);
  timings.second = scaled(base.second, factor);
}
#endif

bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is never true, so the wait ends only when the duration passes or the stop is
  // raised.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kavo::services
