/*
 * Runs the arena threads of one check in two phases over shared, lock-guarded state. While the
 * phase is Ahead, `offer` pushes entries onto a max-heap by size and each worker pops the largest
 * to hash ahead; `stop_ahead` or `compare_all` ends that. `compare_all` hands over the order, and
 * workers claim its indices through one atomic counter, then the team's thread is joined and its
 * first failure is thrown again. `abandon` lets workers leave without comparing.
 */
#include "services/file_check_team.h"

#include <algorithm>
#include <utility>

#include "runtime/arena.h"

namespace kavo::services {
namespace {

// Used as the heap's less-than, it keeps the largest size on top.
bool smaller(const CheckedEntry* a, const CheckedEntry* b) {
  return a->info.size < b->info.size;
}

}  // namespace

CheckTeam::CheckTeam(std::function<bool()> prepare, Work ahead, Work compare)
    : prepare_(std::move(prepare)), ahead_(std::move(ahead)), compare_(std::move(compare)) {
  thread_ = std::thread([this] { run(); });
}

CheckTeam::~CheckTeam() {
  abandon();
}

void CheckTeam::run() {
  try {
    bool ahead_possible = prepare_();
    {
      std::lock_guard hold(lock_);
      prepared_ = true;
    }
    changed_.notify_all();
    runtime::on_every_arena_thread([this, ahead_possible] { worker(ahead_possible); });
  } catch (...) {
    // `prepared_` is set here too, so `wait_prepared` does not wait for ever when `prepare`
    // throws; only the first failure is kept.
    std::lock_guard hold(lock_);
    prepared_ = true;
    if (!failure_) failure_ = std::current_exception();
  }
  changed_.notify_all();
}

void CheckTeam::worker(bool ahead_possible) {
  std::unique_lock hold(lock_);
  while (ahead_possible) {
    // Wakes for a new offer or for any phase change; Stopped leaves the loop to wait for the
    // order.
    changed_.wait(hold, [this] { return phase_ != Phase::Ahead || !offered_.empty(); });
    if (phase_ != Phase::Ahead) break;
    std::pop_heap(offered_.begin(), offered_.end(), smaller);
    CheckedEntry* entry = offered_.back();
    offered_.pop_back();
    // Marked Hashing under the lock, so a comparison that sees the entry afterwards waits in
    // `wait_ahead` until Done.
    entry->early_state.store(CheckedEntry::Early::Hashing);
    hold.unlock();
    try {
      ahead_(*entry);
    } catch (...) {
      entry->early.reset();  // hashing ahead only learns; the comparison reads the file itself
    }
    // Release pairs with the acquire in `wait_ahead`, so a waiter sees `early` as set here.
    entry->early_state.store(CheckedEntry::Early::Done, std::memory_order_release);
    entry->early_state.notify_all();
    hold.lock();
  }
  changed_.wait(hold, [this] { return phase_ == Phase::Compare || phase_ == Phase::Abandoned; });
  if (phase_ == Phase::Abandoned) return;
  hold.unlock();
  // Each index goes to exactly one thread; a thread stops once the counter passes the end.
  for (size_t at = next_.fetch_add(1); at < order_.size(); at = next_.fetch_add(1))
    compare_(*order_[at]);
}

void CheckTeam::offer(std::span<CheckedEntry* const> entries) {
  if (entries.empty()) return;
  {
    std::lock_guard hold(lock_);
    if (phase_ != Phase::Ahead) return;
    for (CheckedEntry* entry : entries) {
      offered_.push_back(entry);
      std::push_heap(offered_.begin(), offered_.end(), smaller);
    }
  }
  changed_.notify_all();
}

void CheckTeam::drop_offers() {
  std::lock_guard hold(lock_);
  offered_.clear();
}

void CheckTeam::wait_prepared() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return prepared_; });
}

void CheckTeam::stop_ahead() {
  {
    std::lock_guard hold(lock_);
    if (phase_ == Phase::Ahead) phase_ = Phase::Stopped;
    offered_.clear();
  }
  changed_.notify_all();
}

void CheckTeam::compare_all(std::vector<CheckedEntry*> order) {
  {
    std::lock_guard hold(lock_);
    order_ = std::move(order);
    next_.store(0);
    phase_ = Phase::Compare;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void CheckTeam::abandon() {
  {
    std::lock_guard hold(lock_);
    // After `compare_all` the phase stays Compare, so a later abandon cannot stop comparisons
    // under way.
    if (phase_ != Phase::Compare) phase_ = Phase::Abandoned;
    offered_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CheckTeam::wait_ahead(CheckedEntry& entry) {
  // Returns at once for an entry in Waiting or Done; only Hashing blocks.
  entry.early_state.wait(CheckedEntry::Early::Hashing, std::memory_order_acquire);
}

}  // namespace kavo::services
