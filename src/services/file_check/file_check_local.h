#pragma once

// The local side of the file check: finding a list entry's file beneath the game folder (the
// path guard's rules, one resolution per file), hashing it, and judging it against the entry,
// the file cache and a hash taken earlier in the same run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "platform/beneath.h"
#include "services/file_check/file_cache.h"
#include "services/game_files/file_records.h"

namespace kavo::services {

// The folders of the list's files, each opened beneath the game folder once for the whole run:
// a file is then looked at and opened by its plain name inside its folder, two single-name
// lookups, instead of a resolution of its whole path and a reopen through /proc. A game has
// far fewer folders than files; past kMaxHeld folders each entry opens its folder for itself,
// so a huge tree cannot use up the process's descriptors. A folder that is not there is
// remembered as such (it holds no descriptor): every file listed in it is missing.
class OpenFolders {
 public:
  static constexpr size_t kMaxHeld = 256;

  // The folder itself; or `missing`; or an unopened one when it could not be opened beneath
  // the game folder (the entry then goes the full way, which reports why).
  struct Found {
    const platform::OpenFile* held = nullptr;
    platform::OpenFile own;
    bool missing = false;
    const platform::OpenFile* folder() const { return held != nullptr ? held : &own; }
  };

  Found find(const platform::OpenFile& root, std::string_view path,
             const std::vector<std::string>& components);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::shared_mutex lock_;
  std::unordered_map<std::string, platform::OpenFile, KeyHash, std::equal_to<>> held_;
  std::unordered_set<std::string, KeyHash, std::equal_to<>> missing_;
};

// The game folder as one run of the check reaches it.
struct LocalFolder {
  std::filesystem::path path;
  // The folder opened once for the whole run, so that each entry costs one resolution beneath
  // it. None when it cannot be opened; every entry then goes through the path guard's full
  // check, which reports why.
  std::optional<platform::OpenFile> root;
  OpenFolders folders;

  explicit LocalFolder(std::filesystem::path game_folder);
};

// An entry's local file as the path check found it: the names to reach it beneath the game
// folder, and what is there, if anything: the file opened (for reading, or only to examine it),
// what the system says of it, or both.
struct LocalFile {
  std::optional<std::vector<std::string>> components;
  std::optional<platform::OpenFile> file;
  std::optional<platform::FileStat> stat;  // what was learnt on the way, if anything
  bool readable = false;
};

// The path check and the opening of the file in one resolution beneath the game folder.
// Whatever the quick way cannot settle goes to the path guard's full check, which decides and
// gives the text. `for_reading` false opens the entry only to examine it.
Result<LocalFile> find_local_file(LocalFolder& folder, const std::string& path, bool for_reading);

// A hash taken of a file before the comparison reached its entry, with the length and time the
// file had when it was read: it stands for the file while the file still has them.
struct EarlyHash {
  uint64_t size = 0;
  FileTime modified;
  std::string hash;
};

// The hash of the entry's file when the comparison would read it (its length matches and the
// cache does not vouch for it); none otherwise or on any failure. Changes nothing, reports
// nothing: the comparison decides and tells.
std::optional<EarlyHash> hash_ahead(LocalFolder& folder, const FileInfo& entry,
                                    const CachedFileInfo* cached);

// The local copy against the entry: none when it is up to date, else the `existing_size` to
// fetch it with. Only a regular file counts as present; a folder, pipe or device at the path is
// never opened for reading, and a file that cannot be opened, examined or read is fetched
// whole. `learnt` receives what hashing taught for the cache (also from `early`).
std::optional<uint64_t> missing_bytes_base(LocalFolder& folder, const FileInfo& entry,
                                           LocalFile& local, const CachedFileInfo* cached,
                                           const EarlyHash* early,
                                           std::optional<CachedFileInfo>& learnt);

}  // namespace kavo::services
