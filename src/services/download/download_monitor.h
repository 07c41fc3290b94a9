#pragma once

// The progress monitor of a download run: one steady stream of progress for the whole batch,
// and the watch for a download that stopped moving (a warning first, then the run is ended).

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "bridge/event_sink.h"

namespace kavo::services {

struct MonitorInput {
  std::chrono::steady_clock::time_point start;  // the run's start instant
  uint64_t base = 0;                            // bytes counted as done before this run
  uint64_t generation = 0;                      // the run's generation
  uint64_t total = 0;                           // where the byte counter ends with the run
  uint64_t files = 0;
};

// The tie between a run and its monitor. The run ends it before it answers: the monitor then
// sends nothing more, so a sink that goes away after the run never receives an event.
class DownloadMonitor {
 public:
  struct Shared;
  explicit DownloadMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Sends a last progress sample unless the monitor has stopped by itself, then detaches it
  // from the sink. Idempotent.
  void finish();

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the monitor on the runtime's workers: a tick at once, then one per tick period, each
// emitting global_download_progress, until the run's generation moves on, the count reaches
// the total, the run is cancelled or finished, or the run calls finish().
DownloadMonitor start_download_monitor(bridge::EventSink& events, MonitorInput input);

// The payload of global_download_progress at one tick.
Json download_progress_payload(const MonitorInput& input, uint64_t count,
                               std::chrono::steady_clock::duration elapsed,
                               const std::string& file_name);

}  // namespace kavo::services
