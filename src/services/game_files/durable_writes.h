#pragma once

// Game files are made durable together rather than one by one: the game folder's file system
// is opened before the writes and synced once after them. Whatever a crash or power loss may
// still take is never vouched for: a download run answers, and the file check saves what it
// learnt, only after the sync.

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "platform/beneath.h"

namespace kavo::services {

class DurableWrites {
 public:
  // Opens the game folder now, so that a write of it that fails to reach the disk from here on
  // is reported by sync(). A folder that cannot be opened yet is opened again by sync().
  explicit DurableWrites(std::filesystem::path game_folder);

  // Every write on the game folder's file system reaches the disk. Fails with
  // "Failed to write the game files to disk: " and the system's text.
  Status sync();

 private:
  std::filesystem::path folder_;
  std::optional<platform::OpenFile> opened_;
};

}  // namespace kavo::services
