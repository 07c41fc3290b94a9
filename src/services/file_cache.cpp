/*
 * Keeps, per path, a hash and the file's modification time as a JSON document beside the
 * executable. file_cache_to_text turns a FileCacheMap into text, and save_file_cache hands that
 * text to platform::replace_file. On the way back, load_file_cache reads the bytes and passes them
 * through file_cache_from_text, which checks each record with record_from_json and time_from_json;
 * any failure gives an empty map. FileCache guards a map with a shared lock, so find and snapshot
 * can run together while insert runs alone. load_cache and save_cache move the blocking file work
 * onto the blocking pool, and save_cache also logs a failure.
 */
#include "services/file_cache.h"

#include <limits>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kavo::services {
namespace {

constexpr std::string_view kLogTarget = "kavo_velmor_quellmoor_launcher::commands::hash";
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// The cache document is a map of many thousands of paths, and its order means nothing: it is
// read into a sorted map and written by hand, where the insertion-ordered JSON of the rest of
// the launcher would search linearly on every insert (quadratic in the number of files).
using CacheJson = nlohmann::json;

// Takes either an object with both named fields or a two-element array [secs, nanos], and both
// must be unsigned JSON integers. For example, [12, 999999999] gives FileTime{12, 999999999},
// while a nanos of 1000000000 fails as overflow.
Result<FileTime> time_from_json(const CacheJson& value) {
  const CacheJson* secs = nullptr;
  const CacheJson* nanos = nullptr;
  if (value.is_object()) {
    auto s = value.find("secs_since_epoch");
    auto n = value.find("nanos_since_epoch");
    if (s == value.end() || n == value.end()) return fail("missing field in struct SystemTime");
    secs = &*s;
    nanos = &*n;
  } else if (value.is_array() && value.size() == 2) {
    secs = &value[0];
    nanos = &value[1];
  } else {
    return fail("invalid type, expected struct SystemTime");
  }
  if (!secs->is_number_unsigned() || !nanos->is_number_unsigned())
    return fail("invalid type, expected u64 and u32 in struct SystemTime");
  uint64_t s = secs->get<uint64_t>();
  // Nanos is read as 64 bits so that a value too large for uint32 is caught by the range check
  // before it is narrowed.
  uint64_t n = nanos->get<uint64_t>();
  if (s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || n >= kNanosPerSecond)
    return fail("overflow deserializing SystemTime");
  return FileTime{static_cast<int64_t>(s), static_cast<uint32_t>(n)};
}

// An object needs both keys, and any other keys are ignored; an array needs exactly two elements.
// An error from the time is passed on unchanged, so one bad record fails the whole document.
Result<CachedFileInfo> record_from_json(const CacheJson& value) {
  const CacheJson* hash = nullptr;
  const CacheJson* time = nullptr;
  if (value.is_object()) {
    auto h = value.find("hash");
    auto t = value.find("last_modified");
    if (h == value.end()) return fail("missing field `hash` in struct CachedFileInfo");
    if (t == value.end()) return fail("missing field `last_modified` in struct CachedFileInfo");
    hash = &*h;
    time = &*t;
  } else if (value.is_array()) {
    if (value.size() != 2)
      return fail("invalid length, expected struct CachedFileInfo with 2 elements");
    hash = &value[0];
    time = &value[1];
  } else {
    return fail("invalid type, expected struct CachedFileInfo");
  }
  if (!hash->is_string()) return fail("invalid type, expected a string in struct CachedFileInfo");
  auto when = time_from_json(*time);
  if (!when) return fail(when.error());
  return CachedFileInfo{hash->get<std::string>(), *when};
}

}  // namespace

Result<std::filesystem::path> get_cache_file_path() {
  auto exe = platform::executable_path();
  if (!exe) return fail(exe.error());
  return exe->parent_path() / kFileCacheName;
}

std::string file_cache_to_text(const FileCacheMap& cache) {
  // The outer map is written by hand (see CacheJson); each record keeps its fields in order.
  std::string text = "{";
  for (const auto& [path, info] : cache) {
    // The document's seconds are unsigned, so a file dated before 1970 cannot be recorded; it
    // is left out (and hashed again next time) rather than failing the whole save.
    if (info.last_modified.secs < 0) continue;
    Json time = Json::object();
    time["secs_since_epoch"] = static_cast<uint64_t>(info.last_modified.secs);
    time["nanos_since_epoch"] = info.last_modified.nanos;
    Json record = Json::object();
    record["hash"] = info.hash;
    record["last_modified"] = std::move(time);
    // Anything past the opening brace means a record is already written, so commas go only between
    // records and a skipped record leaves no stray comma.
    if (text.size() > 1) text += ',';
    // The replace handler puts U+FFFD in place of invalid UTF-8 in a path or hash instead of
    // throwing during the save.
    text += Json(path).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ':';
    text += record.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  text += '}';
  return text;
}

Result<FileCacheMap> file_cache_from_text(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value rather than throwing.
  CacheJson root = CacheJson::parse(text, nullptr, false);
  if (root.is_discarded()) return fail("file cache is not valid JSON");
  if (!root.is_object()) return fail("invalid type, expected a map of struct CachedFileInfo");
  FileCacheMap cache;
  cache.reserve(root.size());
  for (const auto& [path, value] : root.items()) {
    auto record = record_from_json(value);
    if (!record) return fail(record.error());
    cache.insert_or_assign(path, std::move(*record));
  }
  return cache;
}

// A missing or unreadable file and a malformed document both give an empty map, so every file is
// simply hashed again.
FileCacheMap load_file_cache(const std::filesystem::path& file) {
  auto bytes = platform::read_file_bytes(file);
  if (!bytes) return {};
  auto cache = file_cache_from_text(*bytes);
  if (!cache) return {};
  return std::move(*cache);
}

Status save_file_cache(const std::filesystem::path& file, const FileCacheMap& cache) {
  // The whole document is built in memory before anything is handed to the file layer.
  return platform::replace_file(file, file_cache_to_text(cache));
}

// Returns a copy made under the shared lock, so the caller holds no reference into the map once
// the lock is released.
std::optional<CachedFileInfo> FileCache::find(const std::string& path) const {
  std::shared_lock lock(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FileCache::insert(const std::string& path, CachedFileInfo info) {
  std::unique_lock lock(lock_);
  entries_.insert_or_assign(path, std::move(info));
}

FileCacheMap FileCache::snapshot() const {
  std::shared_lock lock(lock_);
  return entries_;
}

runtime::Task<FileCacheMap> load_cache() {
  auto load = []() -> FileCacheMap {
    auto path = get_cache_file_path();
    if (!path) return {};
    return load_file_cache(*path);
  };
  co_return co_await runtime::on_blocking_pool(load);
}

runtime::Task<Status> save_cache(FileCacheMap snapshot) {
  // The reference points at the coroutine's own parameter, which lives in its frame across the
  // co_await, so it outlives the pool's run of the lambda.
  auto save = [&snapshot]() -> Status {
    auto path = get_cache_file_path();
    if (!path) return fail(path.error());
    return save_file_cache(*path, snapshot);
  };
  Status saved = co_await runtime::on_blocking_pool(save);
  if (!saved) log::error(kLogTarget, "Failed to save cache to disk: {}", saved.error());
  co_return saved;
}

Status delete_file_cache() {
  auto path = get_cache_file_path();
  if (!path) return fail(path.error());
  std::error_code error;
  // The error_code overload does not throw; an absent file gives no error and counts as success.
  std::filesystem::remove(*path, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace kavo::services
