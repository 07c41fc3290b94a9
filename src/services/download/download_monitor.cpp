/*
 * Runs a coroutine on the runtime's workers that samples the shared byte counter once per tick
 * period, emits global_download_progress, and watches for a counter that stopped moving. The
 * coroutine and the run share one Shared block through shared_ptr. Every tick and
 * DownloadMonitor::finish take its lock, so once finish() clears the sink pointer no later tick
 * can emit. A first stall only warns and restarts the stall clock; a second one emits
 * download_error, requests a cancel and marks the download finished.
 */
#include "services/download/download_monitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <mutex>

#include "core/log.h"
#include "runtime/runtime.h"
#include "services/download/download_file.h"
#include "services/download/download_timings.h"
#include "state/download_state.h"

namespace kavo::services {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = kDownloadLogTarget;

// The last count seen, when it last changed, and whether the one stall warning has already been
// given (0 or 1).
struct Watch {
  uint64_t last_count = 0;
  Clock::time_point last_change;
  int stall_count = 0;
};

}  // namespace

// What the monitor and its run share; `events` is only used under the lock.
struct DownloadMonitor::Shared {
  std::mutex lock;
  bridge::EventSink* events = nullptr;  // null once the run has finished with it
  bool stopped = false;                 // the monitor ended by itself
  MonitorInput input;
};

namespace {

enum class Tick { Go, Stop };

// One sample: the stall check, the progress event, and whether to go on.
Tick tick(bridge::EventSink& events, const MonitorInput& input, Watch& watch) {
  // A different generation means a newer run owns the counter, so this sample stops before reading
  // or emitting anything.
  if (state::DOWNLOAD_GENERATION.load() != input.generation) return Tick::Stop;
  const uint64_t count = state::get_downloaded_bytes();
  const Clock::time_point now = Clock::now();
  const std::string file = state::current_download_file();

  if (count != watch.last_count) {
    watch.last_count = count;
    watch.last_change = now;
    watch.stall_count = 0;
  } else {
    const DownloadTimings& timings = download_timings();
    // Whole seconds only: 119.9 s without a byte is not yet a stall.
    if ((now - watch.last_change) / timings.second >= timings.stall_seconds) {
      // After the warning, last_change is reset to now, so the error needs a second full stall
      // period with no bytes; any byte in between sets stall_count back to 0. With stall_seconds
      // 120, the warning comes at 120 s and the error at 240 s.
      if (watch.stall_count == 0) {
        watch.stall_count = 1;
        log::warn(kTarget, "Download stall detected for {}, allowing recovery", file);
        events.emit("download_warning",
                    Json{{"message", "Download appears stalled, monitoring..."}, {"file", file}});
        watch.last_change = now;
      } else {
        log::error(kTarget, "Download stalled after retry for {}", file);
        events.emit("download_error",
                    Json{{"message", "Download stalled. Please retry."}, {"file", file}});
        // Both flags are set so the run's file tasks stop and no later check treats the run as
        // still going.
        state::request_download_cancel();
        state::mark_download_finished();
        return Tick::Stop;
      }
    }
  }
  // The sample is sent before the end checks, so the tick that sees the count reach the total
  // still reports it.
  events.emit("global_download_progress",
              download_progress_payload(input, count, now - input.start, file));
  if (count >= input.total) return Tick::Stop;
  if (state::DOWNLOAD_CANCELLED.load() || state::DOWNLOAD_FINISHED.load()) return Tick::Stop;
  return Tick::Go;
}

// One tick while the run still holds the event sink; Stop once it has let go.
Tick tick_while_attached(DownloadMonitor::Shared& shared, Watch& watch) {
  std::lock_guard lock(shared.lock);
  if (shared.events == nullptr) return Tick::Stop;
  Tick next = tick(*shared.events, shared.input, watch);
  // Marking the self-stop keeps finish() from sending a second final sample after this one.
  if (next == Tick::Stop) shared.stopped = true;
  return next;
}

runtime::Task<void> monitor_download_progress(std::shared_ptr<DownloadMonitor::Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The watch starts from base, not from the current count, so bytes that already arrived before
  // the first tick count as movement.
  Watch watch{shared->input.base, Clock::now(), 0};
  Clock::time_point next = Clock::now();
  while (tick_while_attached(*shared, watch) == Tick::Go) {
    // The deadline advances from the previous one rather than from now, so a slow tick does not
    // shift later ones; the first tick runs at once.
    next += download_timings().tick;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

Json download_progress_payload(const MonitorInput& input, uint64_t count, Clock::duration elapsed,
                               const std::string& file_name) {
  using std::chrono::duration_cast;
  const auto whole_seconds = duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = duration_cast<std::chrono::nanoseconds>(elapsed - whole_seconds);
  // Clamped so a counter below base yields no gain instead of an unsigned wrap.
  const uint64_t gained = count > input.base ? count - input.base : 0;
  // Bytes per whole second since the start, as an integer division; 0 in the first second.
  double speed = 0.0;
  if (whole_seconds.count() > 0)
    speed = static_cast<double>(gained / static_cast<uint64_t>(whole_seconds.count()));
  double progress = 0.0;
  if (input.total != 0)
    progress = static_cast<double>(count) / static_cast<double>(input.total) * 100.0;
  double elapsed_time = static_cast<double>(whole_seconds.count()) +
                        static_cast<double>(nanos.count()) / 1'000'000'000.0;
  return Json{
      {"file_name", file_name},     {"progress", progress},         {"speed", speed},
      {"downloaded_bytes", count},  {"total_bytes", input.total},   {"base_downloaded", input.base},
      {"total_files", input.files}, {"elapsed_time", elapsed_time}, {"current_file_index", 0}};
}

DownloadMonitor start_download_monitor(bridge::EventSink& events, MonitorInput input) {
  auto shared = std::make_shared<DownloadMonitor::Shared>();
  shared->events = &events;
  shared->input = input;
  // Detached: the coroutine holds its own copy of the shared_ptr, so Shared outlives the returned
  // DownloadMonitor until the loop ends.
  asio::co_spawn(runtime::workers(), monitor_download_progress(shared), asio::detached);
  return DownloadMonitor(std::move(shared));
}

void DownloadMonitor::finish() {
  std::lock_guard lock(shared_->lock);
  // A final sample goes out only while the sink is attached, the monitor has not ended itself, and
  // the generation is still this run's.
  if (shared_->events != nullptr && !shared_->stopped &&
      state::DOWNLOAD_GENERATION.load() == shared_->input.generation) {
    const MonitorInput& input = shared_->input;
    shared_->events->emit(
        "global_download_progress",
        download_progress_payload(input, state::get_downloaded_bytes(), Clock::now() - input.start,
                                  state::current_download_file()));
  }
  // The pointer is cleared in every case, so a repeated call sends nothing and the coroutine's
  // next tick returns Stop.
  shared_->events = nullptr;
}

}  // namespace kavo::services
