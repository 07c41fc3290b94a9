#pragma once

// The threads of one file check, on an arena of the data-parallel pool of its own. While the
// list still arrives, each entry offered is hashed ahead, the largest waiting one first, by
// tasks that only run while there is something to hash (a list that stalls holds no thread).
// Once the list is whole and the check may report, every thread of the arena compares the
// entries in the order given, with the check's events. Hashing ahead only learns: an entry's
// hash stands in the comparison only while its file keeps the length and time it was read with.

#include <tbb/task_arena.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "services/file_check/file_cache.h"
#include "services/file_check/file_check_local.h"
#include "services/game_files/file_records.h"

namespace kavo::services {

// One entry of the list that passed its field checks, from its arrival to its verdict.
struct CheckedEntry {
  enum class Early : uint8_t { Waiting, Hashing, Done };

  explicit CheckedEntry(FileInfo entry) : info(std::move(entry)) {}

  FileInfo info;  // with the `existing_size` to fetch it with, once it is found to need it
  std::atomic<Early> early_state{Early::Waiting};
  bool fetch = false;                // the comparison found it must be fetched
  std::unique_ptr<EarlyHash> early;  // set before early_state turns Done
  // The entry's cache record as hashing ahead looked it up (the loaded cache does not change
  // during the check), so the comparison need not look it up again; set before early_state
  // turns Done.
  const CachedFileInfo* cached = nullptr;
  bool cache_looked_up = false;
  std::unique_ptr<CachedFileInfo> learnt;  // what hashing taught for the cache
};

class CheckTeam {
 public:
  using Work = std::function<void(CheckedEntry&)>;

  // Runs `prepare` on a thread of its own (it answers whether hashing ahead is possible at
  // all); entries offered are hashed ahead with `ahead` once it has run, and `compare_all`
  // compares with `compare`. What `ahead` throws is dropped (it only learns); what `prepare`
  // throws comes out of `wait_prepared`, what `compare` throws out of `compare_all`.
  CheckTeam(std::function<bool()> prepare, Work ahead, Work compare);
  ~CheckTeam();  // abandons the work and waits until nothing of it runs
  CheckTeam(const CheckTeam&) = delete;
  CheckTeam& operator=(const CheckTeam&) = delete;

  // Entries that just arrived, to hash ahead.
  void offer(std::span<CheckedEntry* const> entries);
  // Offers not yet taken up are dropped (the list they came from no longer counts).
  void drop_offers();
  // Waits until `prepare` has run.
  void wait_prepared();
  // No entry is hashed ahead any more; an entry already being hashed is finished.
  void stop_ahead();
  // Every thread of the arena, the calling one among them, compares the entries of `order`;
  // returns when all are compared. An entry still being hashed ahead is waited for by its
  // comparison (`wait_ahead`).
  void compare_all(std::vector<CheckedEntry*> order);
  // Ends the hashing ahead and waits until none of it runs any more.
  void abandon();

  // For `compare`: waits while `entry` is being hashed ahead.
  static void wait_ahead(CheckedEntry& entry);

 private:
  void start_hashing();  // with lock_ held
  void hash_offered();

  std::function<bool()> prepare_;
  Work ahead_;
  Work compare_;
  tbb::task_arena arena_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool prepared_ = false;
  bool ahead_possible_ = false;
  bool ahead_open_ = true;              // entries offered are still hashed ahead
  std::vector<CheckedEntry*> offered_;  // a heap, the largest size on top
  int hashing_tasks_ = 0;               // started and not yet ended
  std::exception_ptr prepare_failure_;
  std::thread preparing_;
};

}  // namespace kavo::services
