#include "runtime/blocking_pool.h"

#include <system_error>
#include <utility>

namespace kavo::runtime {

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  join();
}

void BlockingPool::post(Job job) {
  {
    std::lock_guard guard(lock_);
    if (ending_) return;
    jobs_.push_back(std::move(job));
    // Every idle thread may already be promised to a job queued before this one.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        // Fewer threads only run fewer jobs at once; with none the job would never run.
        if (threads_.empty()) {
          jobs_.pop_back();
          throw;
        }
      }
    }
  }
  queued_.notify_one();
}

void BlockingPool::serve() {
  std::unique_lock guard(lock_);
  while (true) {
    ++idle_;
    queued_.wait(guard, [this] { return !jobs_.empty() || ending_; });
    --idle_;
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    guard.unlock();
    job();
    job = nullptr;  // what the job holds is released before it counts as ended
    guard.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) idle_pool_.notify_all();
  }
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::unique_lock guard(lock_);
    idle_pool_.wait(guard, [this] { return ending_ || (jobs_.empty() && running_ == 0); });
    ending_ = true;
    threads.swap(threads_);
  }
  queued_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

BlockingPool::Threads BlockingPool::threads() {
  std::lock_guard guard(lock_);
  return {threads_.size(), idle_};
}

}  // namespace kavo::runtime
