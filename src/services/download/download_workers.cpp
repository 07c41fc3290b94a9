#include "services/download/download_workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "services/download/download_timings.h"
#include "services/download/download_verify.h"

namespace kavo::services {
namespace {

// What the caller and the threads share: which file starts next, and what has ended.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;     // the next entry of the order to start
  size_t running = 0;  // threads not ended yet; set once, before the first one starts
  std::deque<FinishedFile> finished;
};

// The next position in list order; none when the list is done or the run was stopped.
std::optional<size_t> take_next(const FetchInput& input, Board& board) {
  std::lock_guard lock(board.mutex);
  if (input.stop.stop_requested() || board.next >= input.order.size()) return std::nullopt;
  size_t index = input.order[board.next++];
  input.copies[index] = input.files[index];
  return index;
}

FinishedFile fetch_one(const FetchInput& input, size_t index) {
  FinishedFile done;
  try {
    const FileInfo& file = input.files[index];
    done.outcome =
        download_file_with_retry(file, index, input.client, input.game_folder, input.stop);
    // Read back at once, while the file is still in the page cache and other files are still
    // arriving: verification then needs no second pass over every byte.
    if (done.outcome.bytes) {
      Result<std::string> hash = verify_file_hash(input.game_folder, file.path, input.stop);
      if (hash) done.disk_hash = std::move(*hash);
    }
  } catch (const std::exception& e) {
    done = FinishedFile{FileOutcome{index, std::unexpected(FileFailure{.text = e.what()})}, true};
  } catch (...) {
    done = FinishedFile{FileOutcome{index, std::unexpected(FileFailure{.text = "unknown failure"})},
                        true};
  }
  return done;
}

void work(const FetchInput& input, Board& board) {
  while (std::optional<size_t> index = take_next(input, board)) {
    FinishedFile done = fetch_one(input, *index);
    std::lock_guard lock(board.mutex);
    board.finished.push_back(std::move(done));
    board.changed.notify_all();
  }
  std::lock_guard lock(board.mutex);
  --board.running;
  board.changed.notify_all();
}

// The next ended file, or none once every thread has ended and nothing is left.
std::optional<FinishedFile> next_finished(Board& board) {
  std::unique_lock lock(board.mutex);
  board.changed.wait(lock, [&] { return !board.finished.empty() || board.running == 0; });
  if (board.finished.empty()) return std::nullopt;
  FinishedFile done = std::move(board.finished.front());
  board.finished.pop_front();
  return done;
}

}  // namespace

Status fetch_files(const FetchInput& input, const std::function<void(FinishedFile)>& ended) {
  Board board;
  // The count is fixed before the first thread starts: the end of the wait below never depends
  // on how many threads a loop managed to read while others were already ending.
  const size_t count = std::min(kDownloadLimits.parallel_files, input.order.size());
  board.running = count;
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&input, &board] { work(input, board); });
    } catch (const std::system_error& e) {
      // Fewer threads only fetch fewer files at once; those never started do not count.
      std::lock_guard lock(board.mutex);
      board.running -= count - i;
      if (threads.empty()) return fail(std::string("Failed to start downloads: ") + e.what());
      break;
    }
  }
  while (std::optional<FinishedFile> done = next_finished(board)) ended(std::move(*done));
  return {};
}

}  // namespace kavo::services
