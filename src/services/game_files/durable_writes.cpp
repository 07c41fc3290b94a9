#include "services/game_files/durable_writes.h"

#include <algorithm>

namespace kavo::services {

DurableWrites::DurableWrites(std::filesystem::path game_folder) : folder_(std::move(game_folder)) {
  if (auto opened = platform::open_folder_to_sync(folder_)) {
    opened_ = std::move(*opened);
    if (auto stat = opened_->stat()) folder_file_system_ = stat->file_system;
  }
}

void DurableWrites::include(const platform::OpenFile& file) {
  auto stat = file.stat();
  // A file that cannot even be examined has nothing written to it that a sync could keep.
  if (!stat || stat->file_system == folder_file_system_) return;
  std::lock_guard guard(lock_);
  auto known = [&](const auto& other) { return other.first == stat->file_system; };
  if (std::any_of(others_.begin(), others_.end(), known)) return;
  auto opened = platform::open_file_system_of(file);
  if (!opened) {
    // Its writes cannot be forced to disk: the sync must not vouch for them.
    if (!unsyncable_) unsyncable_ = opened.error();
    return;
  }
  others_.emplace_back(stat->file_system, std::move(*opened));
}

Status DurableWrites::sync() {
  if (!opened_) {
    auto opened = platform::open_folder_to_sync(folder_);
    if (!opened) return fail("Failed to write the game files to disk: " + opened.error());
    opened_ = std::move(*opened);
  }
  if (Status synced = opened_->sync_file_system(); !synced)
    return fail("Failed to write the game files to disk: " + synced.error());
  std::lock_guard guard(lock_);
  if (unsyncable_) return fail("Failed to write the game files to disk: " + *unsyncable_);
  for (const auto& [file_system, opened] : others_) {
    if (Status synced = opened.sync_file_system(); !synced)
      return fail("Failed to write the game files to disk: " + synced.error());
  }
  return {};
}

}  // namespace kavo::services
