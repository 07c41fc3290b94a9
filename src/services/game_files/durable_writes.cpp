#include "services/game_files/durable_writes.h"

#include <utility>

namespace kavo::services {

DurableWrites::DurableWrites(std::filesystem::path game_folder) : folder_(std::move(game_folder)) {
  if (auto opened = platform::open_folder_to_sync(folder_)) opened_ = std::move(*opened);
}

Status DurableWrites::sync() {
  if (!opened_) {
    auto opened = platform::open_folder_to_sync(folder_);
    if (!opened) return fail("Failed to write the game files to disk: " + opened.error());
    opened_ = std::move(*opened);
  }
  if (Status synced = opened_->sync_file_system(); !synced)
    return fail("Failed to write the game files to disk: " + synced.error());
  return {};
}

}  // namespace kavo::services
