/*
 * Runs `prepare` on its own thread, then hashes offered entries ahead on arena tasks while the
 * list arrives, and compares them all on every arena thread at the end. The mutex guards the
 * shared state: the offer heap, the prepared flags and the count of running hashing tasks. Hashing
 * tasks start only once `prepare` has run and allows it, and only while offers wait. `compare_all`
 * shuts hashing ahead first, and `abandon` (also run by the destructor) waits for every task and
 * the preparing thread before the team goes away.
 */
#include "services/file_check/file_check_team.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "runtime/arena.h"

namespace kavo::services {
namespace {

// Heap order by size, so the heap's top is the largest: offers of sizes 5, 20 and 9 are taken as
// 20, then 9, then 5.
bool smaller(const CheckedEntry* a, const CheckedEntry* b) {
  return a->info.size < b->info.size;
}

}  // namespace

CheckTeam::CheckTeam(std::function<bool()> prepare, Work ahead, Work compare)
    : prepare_(std::move(prepare)), ahead_(std::move(ahead)), compare_(std::move(compare)) {
  preparing_ = std::thread([this] {
    bool possible = false;
    std::exception_ptr failure;
    try {
      possible = prepare_();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard hold(lock_);
    prepared_ = true;
    ahead_possible_ = possible;
    prepare_failure_ = failure;
    // Offers that came before `prepare` finished have been waiting in the heap, and their tasks
    // start here.
    start_hashing();
    changed_.notify_all();
  });
}

CheckTeam::~CheckTeam() {
  abandon();
}

void CheckTeam::start_hashing() {
  if (!prepared_ || !ahead_possible_ || !ahead_open_) return;
  const int threads = arena_.max_concurrency();
  // Tasks are capped by both threads and offers: with 8 threads and 3 offers, 3 tasks start.
  while (hashing_tasks_ < threads && static_cast<size_t>(hashing_tasks_) < offered_.size()) {
    ++hashing_tasks_;
    // An enqueued task runs on a worker of the arena even while no thread waits on it.
    arena_.enqueue([this] { hash_offered(); });
  }
}

// One task: hashes the largest entry offered until none is left, then ends.
void CheckTeam::hash_offered() {
  std::unique_lock hold(lock_);
  while (ahead_open_ && !offered_.empty()) {
    std::pop_heap(offered_.begin(), offered_.end(), smaller);
    CheckedEntry* entry = offered_.back();
    offered_.pop_back();
    entry->early_state.store(CheckedEntry::Early::Hashing);
    hold.unlock();
    try {
      ahead_(*entry);
    } catch (...) {
      entry->early.reset();  // hashing ahead only learns; the comparison reads the file itself
    }
    // The release store pairs with the acquire in `wait_ahead`, so a comparison sees `early` and
    // `cached` as `ahead_` left them.
    entry->early_state.store(CheckedEntry::Early::Done, std::memory_order_release);
    entry->early_state.notify_all();
    hold.lock();
  }
  // This runs with the lock held again, so `abandon`'s wait sees the count fall.
  --hashing_tasks_;
  changed_.notify_all();
}

void CheckTeam::offer(std::span<CheckedEntry* const> entries) {
  if (entries.empty()) return;
  std::lock_guard hold(lock_);
  if (!ahead_open_) return;
  for (CheckedEntry* entry : entries) {
    offered_.push_back(entry);
    std::push_heap(offered_.begin(), offered_.end(), smaller);
  }
  start_hashing();
}

void CheckTeam::drop_offers() {
  std::lock_guard hold(lock_);
  offered_.clear();
}

void CheckTeam::wait_prepared() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return prepared_; });
  // The failure is taken out as it is thrown, so a later call does not throw it again.
  if (prepare_failure_) std::rethrow_exception(std::exchange(prepare_failure_, nullptr));
}

void CheckTeam::stop_ahead() {
  std::lock_guard hold(lock_);
  ahead_open_ = false;
  offered_.clear();
}

void CheckTeam::compare_all(std::vector<CheckedEntry*> order) {
  // Once this returns no entry becomes Hashing, so a comparison waits at most for a hash already
  // under way.
  stop_ahead();
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The shared counter hands each index to one thread only.
    for (size_t at = next.fetch_add(1); at < order.size(); at = next.fetch_add(1))
      compare_(*order[at]);
  };
  arena_.execute([&] { runtime::on_every_arena_thread(worker); });
}

void CheckTeam::abandon() {
  std::unique_lock hold(lock_);
  ahead_open_ = false;
  offered_.clear();
  changed_.wait(hold, [this] { return hashing_tasks_ == 0; });
  hold.unlock();
  if (preparing_.joinable()) preparing_.join();
}

void CheckTeam::wait_ahead(CheckedEntry& entry) {
  entry.early_state.wait(CheckedEntry::Early::Hashing, std::memory_order_acquire);
}

}  // namespace kavo::services
