#include "services/file_check/file_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "core/log_targets.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kavo::services {
namespace {

constexpr std::string_view kLogTarget = log::targets::kFileCheck;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// The cache document is a map of many thousands of paths, and its order means nothing: it is
// read into a sorted map and written by hand, where the insertion-ordered JSON of the rest of
// the launcher would search linearly on every insert (quadratic in the number of files).
using CacheJson = nlohmann::json;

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
  uint64_t n = nanos->get<uint64_t>();
  if (s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || n >= kNanosPerSecond)
    return fail("overflow deserializing SystemTime");
  return FileTime{static_cast<int64_t>(s), static_cast<uint32_t>(n)};
}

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

// A scanner for exactly the form file_cache_to_text writes (no whitespace, no escapes, the
// record's keys in their order). It answers none as soon as the text differs from that form;
// what it does read, it reads as the general parser would.
class OwnFormReader {
 public:
  explicit OwnFormReader(std::string_view text) : text_(text) {}

  std::optional<FileCacheMap> read() {
    FileCacheMap cache;
    // A record takes at least kMinRecordBytes of text (its 64-digit hash and the field names):
    // room for that many at once spares the table its growing steps.
    cache.reserve(text_.size() / kMinRecordBytes);
    if (!take("{")) return std::nullopt;
    if (take("}")) return at_end() ? std::optional(std::move(cache)) : std::nullopt;
    do {
      std::optional<std::string_view> path = string();
      if (!path || !take(R"(:{"hash":)")) return std::nullopt;
      std::optional<std::string_view> hash = string();
      if (!hash || !take(R"(,"last_modified":{"secs_since_epoch":)")) return std::nullopt;
      std::optional<uint64_t> secs = number();
      if (!secs || !take(R"(,"nanos_since_epoch":)")) return std::nullopt;
      std::optional<uint64_t> nanos = number();
      if (!nanos || !take("}}")) return std::nullopt;
      // Out of range: the general reader gives the failure and its text.
      if (*secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          *nanos >= kNanosPerSecond)
        return std::nullopt;
      FileTime when{static_cast<int64_t>(*secs), static_cast<uint32_t>(*nanos)};
      cache.insert_or_assign(std::string(*path), CachedFileInfo{std::string(*hash), when});
    } while (take(","));
    if (!take("}") || !at_end()) return std::nullopt;
    return cache;
  }

 private:
  bool take(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }

  bool at_end() const { return at_ == text_.size(); }

  // A string without escapes or control characters, and valid UTF-8 as JSON demands.
  std::optional<std::string_view> string() {
    if (!take("\"")) return std::nullopt;
    size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inner = text_.substr(at_, end - at_);
    bool plain = std::none_of(inner.begin(), inner.end(), [](char c) {
      return c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (!plain || text::utf8_error(inner)) return std::nullopt;
    at_ = end + 1;
    return inner;
  }

  // Decimal digits without a leading zero, within 64 bits.
  std::optional<uint64_t> number() {
    size_t start = at_;
    uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++at_;
    }
    size_t length = at_ - start;
    if (length == 0 || (length > 1 && text_[start] == '0')) return std::nullopt;
    // A fraction or an exponent makes it another number; the general reader decides.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      return std::nullopt;
    return value;
  }

  static constexpr size_t kMinRecordBytes = 150;

  std::string_view text_;
  size_t at_ = 0;
};

std::optional<FileCacheMap> read_own_form(std::string_view text) {
  return OwnFormReader(text).read();
}

// Writes the document's records to `write` in pieces of about kPieceBytes: the loaded records
// with the learnt ones over them. A piece is made in one buffer used again and again, so
// saving tens of thousands of records touches little fresh memory.
Status write_cache_text(const FileCacheMap& loaded, std::span<const LearntRecord> learnt,
                        const platform::PieceWriter& write) {
  constexpr size_t kPieceBytes = 256 * 1024;
  std::string piece;
  piece.reserve(kPieceBytes + 1024);
  piece += '{';
  bool first = true;
  auto record = [&](std::string_view path, const CachedFileInfo& info) -> Status {
    // The document's seconds are unsigned, so a file dated before 1970 cannot be recorded; it
    // is left out (and hashed again next time) rather than failing the whole save.
    if (info.last_modified.secs < 0) return {};
    if (!first) piece += ',';
    first = false;
    append_json_string(piece, path);
    piece += R"(:{"hash":)";
    append_json_string(piece, info.hash);
    fmt::format_to(std::back_inserter(piece),
                   R"(,"last_modified":{{"secs_since_epoch":{},"nanos_since_epoch":{}}}}})",
                   static_cast<uint64_t>(info.last_modified.secs), info.last_modified.nanos);
    if (piece.size() < kPieceBytes) return {};
    Status written = write(piece);
    piece.clear();
    return written;
  };
  // The latest learnt record of each path, then the loaded records nothing replaced.
  std::unordered_set<std::string_view> learnt_paths;
  learnt_paths.reserve(learnt.size());
  for (auto it = learnt.rbegin(); it != learnt.rend(); ++it) {
    if (!learnt_paths.insert(it->path).second) continue;
    if (Status written = record(it->path, *it->info); !written) return written;
  }
  for (const auto& [path, info] : loaded) {
    if (learnt_paths.contains(path)) continue;
    if (Status written = record(path, info); !written) return written;
  }
  piece += '}';
  return write(piece);
}

}  // namespace

Result<std::filesystem::path> get_cache_file_path() {
  auto exe = platform::executable_path();
  if (!exe) return fail(exe.error());
  return exe->parent_path() / kFileCacheName;
}

std::string file_cache_to_text(const FileCacheMap& cache) {
  std::string text;
  (void)write_cache_text(cache, {}, [&text](std::string_view piece) -> Status {
    text += piece;
    return {};
  });
  return text;
}

Result<FileCacheMap> file_cache_from_text(std::string_view text) {
  // Nearly always the file is in the form written above, which a plain scan reads many times
  // faster than the general parser; any other form is left to the general parser.
  if (std::optional<FileCacheMap> own = read_own_form(text)) return std::move(*own);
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

FileCacheMap load_file_cache(const std::filesystem::path& file) {
  return read_file_cache(file).value_or(FileCacheMap{});
}

std::optional<FileCacheMap> read_file_cache(const std::filesystem::path& file) {
  auto bytes = platform::read_file_bytes(file);
  if (!bytes) return std::nullopt;
  auto cache = file_cache_from_text(*bytes);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

Status save_file_cache(const std::filesystem::path& file, const FileCacheMap& cache) {
  return save_file_cache(file, cache, {});
}

Status save_file_cache(const std::filesystem::path& file, const FileCacheMap& loaded,
                       std::span<const LearntRecord> learnt) {
  // A cache need not survive a crash: a copy torn by one reads as broken on the next load,
  // which then starts from an empty cache, so the write skips the flushes to disk. A save cut
  // short (the process killed) leaves its temporary file; the next save removes it.
  return platform::replace_file_with(
      file,
      [&](const platform::PieceWriter& write) { return write_cache_text(loaded, learnt, write); },
      {.durable = false, .remove_leftovers = true});
}

runtime::Task<FileCacheMap> load_cache() {
  auto load = []() -> FileCacheMap {
    auto path = get_cache_file_path();
    if (!path) return {};
    return load_file_cache(*path);
  };
  co_return co_await runtime::on_blocking_pool(load);
}

runtime::Task<Status> save_cache(const FileCacheMap& loaded, std::span<const LearntRecord> learnt) {
  auto save = [&loaded, learnt]() -> Status {
    auto path = get_cache_file_path();
    if (!path) return fail(path.error());
    return save_file_cache(*path, loaded, learnt);
  };
  Status saved = co_await runtime::on_blocking_pool(save);
  if (!saved) log::error(kLogTarget, "Failed to save cache to disk: {}", saved.error());
  co_return saved;
}

Status delete_file_cache() {
  auto path = get_cache_file_path();
  if (!path) return fail(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace kavo::services
