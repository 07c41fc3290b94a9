#pragma once

// Game files are made durable together rather than one by one: the game folder's file system
// is opened before the writes and synced once after them, together with every other file
// system a game file was written to or read from (a folder mounted beneath the game folder
// has its own). Whatever a crash or power loss may still take is never vouched for: a download
// run answers, and the file check saves what it learnt, only after the sync.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/beneath.h"

namespace kavo::services {

class DurableWrites {
 public:
  // Opens the game folder now, so that a write of it that fails to reach the disk from here on
  // is reported by sync(). A folder that cannot be opened yet is opened again by sync().
  explicit DurableWrites(std::filesystem::path game_folder);

  // Adds the file system of `file`, a game file opened to be written (call it before the
  // writes) or read to vouch for its bytes, to those sync() forces to disk. Any thread.
  void include(const platform::OpenFile& file);

  // Every write on the game folder's file system, and on each one included, reaches the disk.
  // Fails with "Failed to write the game files to disk: " and the system's text.
  Status sync();

 private:
  std::filesystem::path folder_;
  std::optional<platform::OpenFile> opened_;
  std::optional<uint64_t> folder_file_system_;
  std::mutex lock_;  // guards others_ and unsyncable_
  std::vector<std::pair<uint64_t, platform::OpenFile>> others_;
  std::optional<std::string> unsyncable_;  // why a file system included could not be opened
};

}  // namespace kavo::services
