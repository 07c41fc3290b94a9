#pragma once

// The pool for work that waits (network transfers, file I/O, processes, dialogs). A thread is
// started only when a job finds no idle one, up to a bound, and stays for later jobs: a process
// that never waits on much never starts, or joins, the bound's worth of threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo::runtime {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();  // joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a thread of the pool: an idle one, else a new one while fewer than the bound
  // run, else the first that becomes free. Throws std::system_error when no thread can be
  // started at all.
  void post(Job job);

  // Waits until every job posted so far, and every job those post, has run; then ends the
  // threads. Jobs posted later are not run.
  void join();

  struct Threads {
    size_t started = 0;
    size_t idle = 0;
  };
  Threads threads();

 private:
  void serve();

  const size_t max_threads_;
  std::mutex lock_;
  std::condition_variable queued_;     // a job, or the end, for the threads
  std::condition_variable idle_pool_;  // for join: nothing queued, nothing running
  std::deque<Job> jobs_;
  size_t idle_ = 0;     // threads waiting for a job
  size_t running_ = 0;  // jobs taken and not yet ended
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kavo::runtime
