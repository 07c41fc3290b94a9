#pragma once

// The file cache: per game file, the SHA-256 the file check last computed and the file's
// modification time at that moment, so an unchanged file is not read again. It is kept in
// "file_cache.json" beside the executable and lives in memory only during one check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"
#include "core/result.h"
#include "runtime/runtime.h"

namespace kavo::services {

// A last-write time as whole seconds since 1970-01-01 UTC (negative before) and the
// nanoseconds left over; written and read back it compares equal.
struct FileTime {
  int64_t secs = 0;
  uint32_t nanos = 0;  // < 1'000'000'000

  bool operator==(const FileTime&) const = default;
};

struct CachedFileInfo {
  std::string hash;  // 64 lower-case hexadecimal digits
  FileTime last_modified;

  bool operator==(const CachedFileInfo&) const = default;
};

// Keyed by the list entry's `path` exactly as published.
using FileCacheMap = std::unordered_map<std::string, CachedFileInfo>;

inline constexpr std::string_view kFileCacheName = "file_cache.json";

// The executable's path with its file name replaced by "file_cache.json".
Result<std::filesystem::path> get_cache_file_path();

// The document text: {"path":{"hash":..,"last_modified":{"secs_since_epoch":..,
// "nanos_since_epoch":..}},..}, compact. A record dated before 1970 cannot be written in
// this form and is left out, so one such file never stops the rest from being saved.
std::string file_cache_to_text(const FileCacheMap& cache);

// A record a check learnt, to be saved over the loaded ones. It points into the check's own
// data, which must outlive the save.
struct LearntRecord {
  std::string_view path;
  const CachedFileInfo* info = nullptr;
};

// Reads the document; any fault (not JSON, wrong shape, a time out of range) is an error.
Result<FileCacheMap> file_cache_from_text(std::string_view text);

// Blocking file operations (run them on the blocking pool). Loading gives an empty map on any
// failure. Saving replaces the file in one step (temporary file + rename), without flushing it
// to disk: a copy torn by a crash fails to load and the cache is rebuilt.
FileCacheMap load_file_cache(const std::filesystem::path& file);
// The same, but none when the file is missing or cannot be read as a cache.
std::optional<FileCacheMap> read_file_cache(const std::filesystem::path& file);
Status save_file_cache(const std::filesystem::path& file, const FileCacheMap& cache);
// Saves `loaded` updated with `learnt`: a learnt record replaces the loaded one of its path,
// and of two learnt records for one path the later stands. The text goes to the file in pieces
// rather than being made whole first.
Status save_file_cache(const std::filesystem::path& file, const FileCacheMap& loaded,
                       std::span<const LearntRecord> learnt);

// Loads the cache beside the executable on the blocking pool; empty on any failure, silently.
runtime::Task<FileCacheMap> load_cache();
// Saves `snapshot` beside the executable on the blocking pool. A failure is logged at error as
// "Failed to save cache to disk: " + cause and also answered; the file check goes on regardless.
runtime::Task<Status> save_cache(const FileCacheMap& loaded, std::span<const LearntRecord> learnt);

// Deletes the cache file when present (the `clear_cache` body after the download map is
// emptied); the path error or the system's deletion text on failure.
Status delete_file_cache();

}  // namespace kavo::services
