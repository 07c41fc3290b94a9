#pragma once

// The threads of one file check: every thread of the data-parallel arena, in two parts. While
// the list still arrives, each thread takes the largest entry offered so far and hashes its
// file ahead; once the list is whole and the check may report, they compare every entry in the
// order given, with the check's events. Hashing ahead only learns: an entry's hash stands in
// the comparison only while its file keeps the length and time it was read with.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "services/file_cache.h"
#include "services/file_check_local.h"
#include "services/file_records.h"

namespace kavo::services {

// One entry of the list that passed its field checks, from its arrival to its verdict.
struct CheckedEntry {
  enum class Early : uint8_t { Waiting, Hashing, Done };

  explicit CheckedEntry(FileInfo entry) : info(std::move(entry)) {}

  FileInfo info;  // with the `existing_size` to fetch it with, once it is found to need it
  std::atomic<Early> early_state{Early::Waiting};
  bool fetch = false;                      // the comparison found it must be fetched
  std::unique_ptr<EarlyHash> early;        // set before early_state turns Done
  std::unique_ptr<CachedFileInfo> learnt;  // what hashing taught for the cache
};

class CheckTeam {
 public:
  using Work = std::function<void(CheckedEntry&)>;

  // Starts the team's thread. It runs `prepare` first (which answers whether hashing ahead is
  // possible at all), then every arena thread works: `ahead` for offered entries, later
  // `compare` for the order given. What `ahead` throws is dropped (it only learns); what
  // `prepare` or `compare` throws ends the check and is thrown again by `compare_all`.
  CheckTeam(std::function<bool()> prepare, Work ahead, Work compare);
  ~CheckTeam();  // abandons the work if it was not given an order, and joins
  CheckTeam(const CheckTeam&) = delete;
  CheckTeam& operator=(const CheckTeam&) = delete;

  // Entries that just arrived, to hash ahead (the largest first).
  void offer(std::span<CheckedEntry* const> entries);
  // Offers not yet taken up are dropped (the list they came from no longer counts).
  void drop_offers();
  // Waits until `prepare` has run.
  void wait_prepared();
  // No entry is hashed ahead any more; an entry already being hashed is finished.
  void stop_ahead();
  // Every thread compares the entries of `order`; returns when all are compared. An entry still
  // being hashed ahead is waited for by its comparison (`wait_ahead`).
  void compare_all(std::vector<CheckedEntry*> order);
  // Ends the team without comparing (the check failed before).
  void abandon();

  // For `compare`: waits while `entry` is being hashed ahead.
  static void wait_ahead(CheckedEntry& entry);

 private:
  enum class Phase : uint8_t { Ahead, Stopped, Compare, Abandoned };

  void run();
  void worker(bool ahead_possible);

  std::function<bool()> prepare_;
  Work ahead_;
  Work compare_;

  std::mutex lock_;
  std::condition_variable changed_;
  Phase phase_ = Phase::Ahead;
  bool prepared_ = false;
  std::vector<CheckedEntry*> offered_;  // a heap, largest size on top
  std::vector<CheckedEntry*> order_;
  std::atomic<size_t> next_{0};
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace kavo::services
