#include "runtime/runtime.h"

#include <tbb/global_control.h>

#include <algorithm>
#include <new>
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
  // oneTBB's threads (the hashing arena) end only when asked. Left to the process's end, one
  // could still be ending while the libraries' exit handlers run: OpenSSL's state of that thread
  // (made when it hashed) was then lost, and the sanitizer build reported it as a leak. Asked
  // here, every one has ended before main returns; with an arena still alive, none is waited for.
  tbb::task_scheduler_handle arena_threads{tbb::attach{}};
  tbb::finalize(arena_threads, std::nothrow);
}

}  // namespace kavo::runtime
