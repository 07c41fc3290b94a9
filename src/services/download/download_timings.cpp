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
void scale_download_timings(double factor) {
  DownloadTimings base;
  auto scale = [factor](std::chrono::milliseconds value) {
    auto scaled = static_cast<long long>(static_cast<double>(value.count()) * factor);
    return std::chrono::milliseconds(std::max(1LL, scaled));
  };
  timings.connect = scale(base.connect);
  timings.read_gap = scale(base.read_gap);
  timings.retry_base = scale(base.retry_base);
  timings.retry_cap = scale(base.retry_cap);
  timings.verify_base = scale(base.verify_base);
  timings.open_base = scale(base.open_base);
  timings.tick = scale(base.tick);
  timings.second = scale(base.second);
}
#endif

bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kavo::services
