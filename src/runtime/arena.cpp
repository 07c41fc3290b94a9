#include "runtime/arena.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace kavo::runtime {

void on_every_arena_thread(const std::function<void()>& worker) {
  int threads = tbb::this_task_arena::max_concurrency();
  // One range item per thread, never split further or merged.
  tbb::parallel_for(
      tbb::blocked_range<int>(0, threads, 1),
      [&worker](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) worker();
      },
      tbb::simple_partitioner());
}

}  // namespace kavo::runtime
