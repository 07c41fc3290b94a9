#pragma once

// An unbounded queue of jobs from any number of senders to one receiver. The queue closes when
// the last sender is gone: the receiver then takes what is left and learns that the end has
// come; a send after the receiver is gone fails.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kavo::runtime {

template <class T>
class JobQueue {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<T> jobs;
    std::size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender& operator=(const Sender& other) {
      if (this != &other) *this = Sender(other);
      return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Queues a job; false when the receiver is gone.
    bool send(T job) const {
      {
        std::lock_guard guard(shared_->lock);
        if (!shared_->receiver) return false;
        shared_->jobs.push_back(std::move(job));
      }
      shared_->changed.notify_one();
      return true;
    }

    // The same, unless an equal job is waiting already (then it serves for both): true then
    // too.
    bool send_unique(T job) const {
      {
        std::lock_guard guard(shared_->lock);
        if (!shared_->receiver) return false;
        for (const T& waiting : shared_->jobs) {
          if (waiting == job) return true;
        }
        shared_->jobs.push_back(std::move(job));
      }
      shared_->changed.notify_one();
      return true;
    }

   private:
    friend class JobQueue;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard guard(shared_->lock);
      ++shared_->senders;
    }
    void release() {
      if (!shared_) return;
      {
        std::lock_guard guard(shared_->lock);
        --shared_->senders;
      }
      shared_->changed.notify_one();
      shared_.reset();
    }

    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard guard(shared_->lock);
      shared_->receiver = false;
      shared_->jobs.clear();
    }

    // Waits for the next job, in the order sent; none once every sender is gone and nothing is
    // left.
    std::optional<T> receive() {
      std::unique_lock guard(shared_->lock);
      shared_->changed.wait(guard, [&] { return !shared_->jobs.empty() || shared_->senders == 0; });
      if (shared_->jobs.empty()) return std::nullopt;
      T job = std::move(shared_->jobs.front());
      shared_->jobs.pop_front();
      return job;
    }

    // Waits for the next job as receive() does and takes it with every job waiting behind it,
    // in order; none once every sender is gone and nothing is left.
    std::optional<std::vector<T>> receive_all() {
      std::unique_lock guard(shared_->lock);
      shared_->changed.wait(guard, [&] { return !shared_->jobs.empty() || shared_->senders == 0; });
      if (shared_->jobs.empty()) return std::nullopt;
      std::vector<T> jobs(std::make_move_iterator(shared_->jobs.begin()),
                          std::make_move_iterator(shared_->jobs.end()));
      shared_->jobs.clear();
      return jobs;
    }

   private:
    friend class JobQueue;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace kavo::runtime
