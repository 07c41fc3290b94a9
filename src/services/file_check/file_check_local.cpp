#include "services/file_check/file_check_local.h"

#include <mutex>
#include <utility>

#include "services/game_files/path_guard.h"
#include "services/game_files/sha256.h"

namespace kavo::services {
namespace {

// The entry opened for reading beneath the game folder: through its folder when that settles
// it, else by resolving its whole path (a link, which may lead anywhere inside, or any failure).
Result<std::optional<platform::OpenFile>> open_for_reading(
    LocalFolder& folder, const std::string& path, const std::vector<std::string>& names,
    std::optional<platform::FileStat>& stat) {
  OpenFolders::Found found_folder = folder.folders.find(*folder.root, path, names);
  if (found_folder.missing) return std::optional<platform::OpenFile>{};
  if (found_folder.folder()->is_open()) {
    Result<platform::FoundEntry> found =
        platform::open_regular_in(*found_folder.folder(), names.back());
    if (found && found->kind == platform::EntryKind::Missing)
      return std::optional<platform::OpenFile>{};
    if (found && found->kind == platform::EntryKind::Regular) {
      stat = found->readable->stat;
      return std::optional<platform::OpenFile>(std::move(found->readable->file));
    }
  }
  auto opened = platform::open_beneath(*folder.root, names, platform::OpenFor::Read);
  if (!opened) return fail(std::move(opened.error().text));
  return std::move(*opened);
}

// Looks at the entry without opening it for reading: by its name inside its folder when that
// settles it, else by opening it only to examine it, resolving its whole path (a link, which
// may lead anywhere inside, or any failure).
Status examine(LocalFolder& folder, const std::string& path, LocalFile& local) {
  const std::vector<std::string>& names = *local.components;
  OpenFolders::Found found_folder = folder.folders.find(*folder.root, path, names);
  if (found_folder.missing) return {};
  if (found_folder.folder()->is_open()) {
    Result<platform::LookedAt> seen = platform::look_in(*found_folder.folder(), names.back());
    if (seen && seen->kind == platform::EntryKind::Missing) return {};
    if (seen && seen->kind == platform::EntryKind::Regular) {
      local.stat = seen->stat;
      return {};
    }
  }
  auto opened = platform::open_beneath(*folder.root, names, platform::OpenFor::Entry);
  if (!opened) return fail(std::move(opened.error().text));
  local.file = std::move(*opened);
  return {};
}

FileTime time_of(const platform::FileStat& info) {
  return FileTime{info.mtime_secs, info.mtime_nanos};
}

}  // namespace

OpenFolders::Found OpenFolders::find(const platform::OpenFile& root, std::string_view path,
                                     const std::vector<std::string>& components) {
  size_t slash = path.rfind('/');
  std::string_view key =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  if (key.empty()) return Found{.held = &root};
  {
    std::shared_lock reading(lock_);
    if (auto it = held_.find(key); it != held_.end()) return Found{.held = &it->second};
    if (missing_.contains(key)) return Found{.missing = true};
  }
  std::vector<std::string> parent(components.begin(), components.end() - 1);
  platform::OpenFile opened;
  auto folder = platform::open_beneath(root, parent, platform::OpenFor::Folder);
  if (folder && *folder) opened = std::move(**folder);
  std::unique_lock writing(lock_);
  if (folder && !*folder) {
    missing_.emplace(key);
    return Found{.missing = true};
  }
  if (auto it = held_.find(key); it != held_.end()) return Found{.held = &it->second};
  if (held_.size() >= kMaxHeld) return Found{.own = std::move(opened)};
  // Elements of an unordered map stay where they are when it grows, so the address holds.
  auto placed = held_.emplace(std::string(key), std::move(opened));
  return Found{.held = &placed.first->second};
}

LocalFolder::LocalFolder(std::filesystem::path game_folder) : path(std::move(game_folder)) {
  if (auto opened = platform::open_folder(path)) root = std::move(*opened);
}

Result<LocalFile> find_local_file(LocalFolder& folder, const std::string& path, bool for_reading) {
  LocalFile local;
  local.components = plain_components(path);
  // openat2 with RESOLVE_BENEATH refuses any way out, so a file found this way is inside.
  if (folder.root && local.components) {
    if (!for_reading && examine(folder, path, local)) return local;
    if (for_reading) {
      if (auto opened = open_for_reading(folder, path, *local.components, local.stat)) {
        local.file = std::move(*opened);
        local.readable = true;
        return local;
      }
    }
  }
  // The check only reads: the path is checked without creating any folder for it.
  if (auto resolved = check_file_path(folder.path, path); !resolved)
    return fail(std::move(resolved.error().text));
  auto opened = open_game_file_for_read(folder.path, path);
  local.components.reset();
  if (opened && *opened) {
    local.file = std::move(**opened);
    local.readable = true;
  }
  return local;
}

std::optional<EarlyHash> hash_ahead(LocalFolder& folder, const FileInfo& entry,
                                    const CachedFileInfo* cached) {
  if (cached != nullptr && same_hash(cached->hash, entry.hash)) return std::nullopt;
  Result<LocalFile> local = find_local_file(folder, entry.path, true);
  if (!local || !local->file || !local->readable) return std::nullopt;
  Result<platform::FileStat> info =
      local->stat ? Result<platform::FileStat>(*local->stat) : local->file->stat();
  if (!info || !info->regular || info->size != entry.size) return std::nullopt;
  Result<std::string> hash = calculate_open_file_hash(*local->file);
  if (!hash) return std::nullopt;
  return EarlyHash{.size = info->size, .modified = time_of(*info), .hash = std::move(*hash)};
}

std::optional<uint64_t> missing_bytes_base(LocalFolder& folder, const FileInfo& entry,
                                           LocalFile& local, const CachedFileInfo* cached,
                                           const EarlyHash* early,
                                           std::optional<CachedFileInfo>& learnt) {
  if (!local.file && !local.stat) return 0;
  Result<platform::FileStat> info =
      local.stat ? Result<platform::FileStat>(*local.stat) : local.file->stat();
  if (!info || !info->regular) return 0;
  if (info->size < entry.size) return info->size;
  if (info->size > entry.size) return 0;

  FileTime modified = time_of(*info);
  if (cached && cached->last_modified == modified && same_hash(cached->hash, entry.hash))
    return std::nullopt;

  // Read earlier in this run, and neither its length nor its time has moved since.
  if (early != nullptr && early->size == info->size && early->modified == modified) {
    bool same = same_hash(early->hash, entry.hash);
    learnt = CachedFileInfo{early->hash, modified};
    if (same) return std::nullopt;
    return 0;
  }

  if (!local.readable) {
    // Only examined so far, and nothing vouches for it: open it for reading now and judge what
    // is actually read.
    if (!folder.root || !local.components) return 0;
    std::optional<platform::FileStat> stat;
    auto opened = open_for_reading(folder, entry.path, *local.components, stat);
    if (!opened || !*opened) return 0;
    local.file = std::move(**opened);
    local.stat = stat;
    local.readable = true;
    return missing_bytes_base(folder, entry, local, nullptr, nullptr, learnt);
  }

  Result<std::string> hash = calculate_open_file_hash(*local.file);
  if (!hash) return 0;
  bool same = same_hash(*hash, entry.hash);
  learnt = CachedFileInfo{std::move(*hash), modified};
  if (same) return std::nullopt;
  return 0;
}

}  // namespace kavo::services
