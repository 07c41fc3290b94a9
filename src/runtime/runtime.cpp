#include "runtime/runtime.h"

#include <algorithm>
#include <thread>

namespace kavo::runtime {
namespace {

unsigned worker_count() {
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

asio::thread_pool& workers() {
  static asio::thread_pool pool(worker_count());
  return pool;
}

BlockingPool& blocking_pool() {
  // Bounded for the waits that can overlap: 16 downloads, the picker, game processes, the bridge.
  static BlockingPool pool(64);
  return pool;
}

void shutdown() {
  workers().join();
  blocking_pool().join();
}

}  // namespace kavo::runtime
