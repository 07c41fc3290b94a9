#include "services/hash_service.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "http/policy.h"
#include "http/trusted_host.h"
#include "kavolib/config.h"
#include "runtime/arena.h"
#include "services/console_progress.h"
#include "services/file_cache.h"
#include "services/path_guard.h"
#include "services/sha256.h"
#include "settings/game_config.h"

namespace kavo::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgressEvent = "file_check_progress";
constexpr std::string_view kCompletedEvent = "file_check_completed";

std::string debug_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The addresses of a list nearly all share one origin, and the full URL parse costs more than
// the rest of an entry's checks. An address whose origin ("https://" and a plain host and port)
// was accepted before in this run is accepted again when the rest is plain printable ASCII
// starting at '/': URL parsing can only fail in the scheme, host and port, never in the path,
// query or fragment. Refusals are never remembered, so each one is logged with its own text.
class AcceptedOrigins {
 public:
  Status validate(const std::string& url) {
    std::optional<std::string_view> origin = plain_origin(url);
    if (origin) {
      std::shared_lock reading(lock_);
      if (std::find(accepted_.begin(), accepted_.end(), *origin) != accepted_.end()) return {};
    }
    Status valid = http::validate_url(url);
    if (valid && origin) {
      std::unique_lock writing(lock_);
      if (std::find(accepted_.begin(), accepted_.end(), *origin) == accepted_.end())
        accepted_.emplace_back(*origin);
    }
    return valid;
  }

 private:
  static std::optional<std::string_view> plain_origin(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    size_t slash = url.find('/', kScheme.size());
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(kScheme.size(), slash - kScheme.size());
    auto host_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '-' || c == ':';
    };
    auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), host_char) ||
        !std::all_of(url.begin() + static_cast<long>(slash), url.end(), printable))
      return std::nullopt;
    return url.substr(0, slash);
  }

  std::shared_mutex lock_;
  std::vector<std::string> accepted_;
};

// The folders of the list's files, each opened beneath the game folder once for the whole run:
// a file is then looked at and opened by its plain name inside its folder, two single-name
// lookups, instead of a resolution of its whole path and a reopen through /proc. A game has
// far fewer folders than files; past kMaxHeld folders each entry opens its folder for itself,
// so a huge tree cannot use up the process's descriptors.
class OpenFolders {
 public:
  static constexpr size_t kMaxHeld = 256;

  // The folder itself, or an unopened one when it is missing or could not be opened beneath
  // the game folder (the entry then goes the full way, which reports why).
  struct Found {
    const platform::OpenFile* held = nullptr;
    platform::OpenFile own;
    const platform::OpenFile* folder() const { return held != nullptr ? held : &own; }
  };

  Found find(const platform::OpenFile& root, std::string_view path,
             const std::vector<std::string>& components) {
    size_t slash = path.rfind('/');
    std::string_view key =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (key.empty()) return Found{.held = &root};
    {
      std::shared_lock reading(lock_);
      if (auto it = held_.find(key); it != held_.end()) return Found{.held = &it->second};
    }
    std::vector<std::string> parent(components.begin(), components.end() - 1);
    platform::OpenFile opened;
    if (auto folder = platform::open_beneath(root, parent, platform::OpenFor::Folder);
        folder && *folder)
      opened = std::move(**folder);
    std::unique_lock writing(lock_);
    if (auto it = held_.find(key); it != held_.end()) return Found{.held = &it->second};
    if (held_.size() >= kMaxHeld) return Found{.own = std::move(opened)};
    // Elements of an unordered map stay where they are when it grows, so the address holds.
    auto placed = held_.emplace(std::string(key), std::move(opened));
    return Found{.held = &placed.first->second};
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::shared_mutex lock_;
  std::unordered_map<std::string, platform::OpenFile, KeyHash, std::equal_to<>> held_;
};

// What checking one entry gave, when it gave anything: the record to fetch the file with, and
// what hashing the local copy taught for the cache. Made by the thread that checked the entry,
// so a run over a large list never fills a table of mostly empty slots up front.
struct EntryOutcome {
  std::optional<FileInfo> fetch;
  std::optional<CachedFileInfo> learnt;
};

// Progress of one run, shared by the hashing threads.
struct CheckRun {
  bridge::EventSink& events;
  std::filesystem::path game_folder;
  // The game folder opened once for the whole run, so that each entry costs one resolution
  // beneath it rather than opening and resolving the folder again. None when it cannot be
  // opened; every entry then goes through the path guard's full check, which reports why.
  std::optional<platform::OpenFile> root;
  OpenFolders folders;
  const Json& entries;
  uint64_t total = 0;
  Clock::time_point start;
  std::atomic<uint64_t> counted{0};
  std::atomic<uint64_t> to_update{0};
  std::atomic<uint64_t> total_size{0};
  AcceptedOrigins origins;
  // The cache as loaded: only read during the check, so every thread looks it up without a
  // lock. What the check learns goes to the entries' outcomes and is saved over it at the end.
  FileCacheMap cached;
  std::vector<std::unique_ptr<EntryOutcome>> outcomes;  // a slot per entry, in list order
  ConsoleProgress bar;
};

double elapsed_seconds(const CheckRun& run) {
  return std::chrono::duration<double>(Clock::now() - run.start).count();
}

Json progress_payload(std::string_view current_file, double progress, uint64_t current_count,
                      uint64_t total_files, double elapsed, uint64_t files_to_update) {
  // This runs once per file on the hashing threads: the fields go into storage sized once.
  Json payload(Json::value_t::object);
  Json::object_t& fields = payload.get_ref<Json::object_t&>();
  fields.reserve(6);
  fields.emplace_back("current_file", current_file);
  fields.emplace_back("progress", progress);
  fields.emplace_back("current_count", current_count);
  fields.emplace_back("total_files", total_files);
  fields.emplace_back("elapsed_time", elapsed);
  fields.emplace_back("files_to_update", files_to_update);
  return payload;
}

// Emitting only posts the event; a sink that throws must not end the check.
Status emit_event(bridge::EventSink& events, std::string_view name, Json payload) {
  try {
    events.emit(name, std::move(payload));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

void emit_file_check_progress(CheckRun& run, const std::string& path, uint64_t count) {
  double progress = static_cast<double>(count) / static_cast<double>(run.total) * 100.0;
  Status sent = emit_event(run.events, kProgressEvent,
                           progress_payload(path, progress, count, run.total, elapsed_seconds(run),
                                            run.to_update.load()));
  if (!sent)
    log::error(kHashLogTarget, "Error emitting file_check_progress event: {}", sent.error());
}

// An entry's fields and its address. None (logged) when the entry is left out.
std::optional<FileInfo> read_entry(CheckRun& run, const Json& entry) {
  auto text_field = [&](const char* key) -> std::optional<std::string> {
    if (!entry.is_object()) return std::nullopt;
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  };
  std::optional<std::string> path = text_field("path");
  if (!path) {
    log::error(kHashLogTarget, "Hash file entry missing or empty 'path' field: {}",
               debug_text(entry));
    return std::nullopt;
  }
  std::optional<std::string> hash = text_field("hash");
  if (!hash) {
    log::error(kHashLogTarget, "Hash file entry '{}' missing or empty 'hash' field", *path);
    return std::nullopt;
  }
  // A hash that is no SHA-256 could never match; taking it would mark the file stale for ever.
  if (!is_sha256_hex(*hash)) {
    log::error(kHashLogTarget, "Hash file entry '{}' has an invalid 'hash' field", *path);
    return std::nullopt;
  }
  auto size = entry.find("size");
  if (size == entry.end() || !size->is_number_unsigned() || size->get<uint64_t>() == 0) {
    log::error(kHashLogTarget, "Hash file entry '{}' has invalid or zero 'size' field", *path);
    return std::nullopt;
  }
  std::optional<std::string> url = text_field("url");
  if (!url) {
    log::error(kHashLogTarget, "Hash file entry '{}' missing or empty 'url' field", *path);
    return std::nullopt;
  }
  if (Status valid = run.origins.validate(*url); !valid) {
    log::error(kHashLogTarget, "URL validation failed for '{}': {}", *url, valid.error());
    return std::nullopt;
  }
  return FileInfo{.path = std::move(*path),
                  .hash = std::move(*hash),
                  .size = size->get<uint64_t>(),
                  .url = std::move(*url)};
}

// An entry's local file as the path check found it: the names to reach it beneath the game
// folder, and the file itself when something is there (opened for reading, or only to examine
// it).
struct LocalFile {
  std::optional<std::vector<std::string>> components;
  std::optional<platform::OpenFile> file;
  std::optional<platform::FileStat> stat;  // what was learnt while opening it, if anything
  bool readable = false;
};

// The entry opened for reading beneath the game folder: through its folder when that settles
// it, else by resolving its whole path (a link, which may lead anywhere inside, or any failure).
Result<std::optional<platform::OpenFile>> open_for_reading(
    CheckRun& run, const std::string& path, const std::vector<std::string>& names,
    std::optional<platform::FileStat>& stat) {
  OpenFolders::Found folder = run.folders.find(*run.root, path, names);
  if (folder.folder()->is_open()) {
    Result<platform::FoundEntry> found = platform::open_regular_in(*folder.folder(), names.back());
    if (found && found->kind == platform::EntryKind::Missing)
      return std::optional<platform::OpenFile>{};
    if (found && found->kind == platform::EntryKind::Regular) {
      stat = found->readable->stat;
      return std::optional<platform::OpenFile>(std::move(found->readable->file));
    }
  }
  return platform::open_beneath(*run.root, names, platform::OpenFor::Read);
}

// The path check and the opening of the file in one resolution beneath the game folder: openat2
// with RESOLVE_BENEATH refuses any way out, so a file found this way is inside. Whatever the quick
// way cannot settle (a path that is not plain, an escape, any failure) goes to the path guard's
// full check, which decides and gives the text. `for_reading` false opens the entry only to
// examine it: a file the cache vouches for is then never opened for reading.
Result<LocalFile> find_local_file(CheckRun& run, const std::string& path, bool for_reading) {
  LocalFile local;
  local.components = plain_components(path);
  if (run.root && local.components) {
    auto opened = for_reading ? open_for_reading(run, path, *local.components, local.stat)
                              : platform::open_beneath(*run.root, *local.components,
                                                       platform::OpenFor::Entry);
    if (opened) {
      local.file = std::move(*opened);
      local.readable = for_reading;
      return local;
    }
  }
  // The check only reads: the path is checked without creating any folder for it.
  if (auto resolved = check_file_path(run.game_folder, path); !resolved)
    return fail(resolved.error());
  auto opened = open_game_file_for_read(run.game_folder, path);
  local.components.reset();
  if (opened && *opened) {
    local.file = std::move(**opened);
    local.readable = true;
  }
  return local;
}

// The local copy against the entry: none when it is up to date, else the `existing_size` to
// fetch it with. Only a regular file counts as present; a folder, pipe or device at the path is
// never opened for reading, and a file that cannot be opened, examined or read is fetched whole.
std::optional<uint64_t> missing_bytes_base(CheckRun& run, const FileInfo& entry, LocalFile& local,
                                           const CachedFileInfo* cached,
                                           std::optional<CachedFileInfo>& learnt) {
  if (!local.file) return 0;
  Result<platform::FileStat> info =
      local.stat ? Result<platform::FileStat>(*local.stat) : local.file->stat();
  if (!info || !info->regular) return 0;
  if (info->size < entry.size) return info->size;
  if (info->size > entry.size) return 0;

  FileTime modified{info->mtime_secs, info->mtime_nanos};
  if (cached && cached->last_modified == modified && same_hash(cached->hash, entry.hash))
    return std::nullopt;

  if (!local.readable) {
    // Only examined so far, and the cache does not vouch for it: open it for reading now and
    // judge what is actually read.
    if (!run.root || !local.components) return 0;
    std::optional<platform::FileStat> stat;
    auto opened = open_for_reading(run, entry.path, *local.components, stat);
    if (!opened || !*opened) return 0;
    local.file = std::move(**opened);
    local.stat = stat;
    local.readable = true;
    return missing_bytes_base(run, entry, local, nullptr, learnt);
  }

  Result<std::string> hash = calculate_open_file_hash(*local.file);
  if (!hash) return 0;
  bool same = same_hash(*hash, entry.hash);
  learnt = CachedFileInfo{std::move(*hash), modified};
  if (same) return std::nullopt;
  return 0;
}

// Entry `i` of the list: its record when the file must be fetched, and what hashing the local
// file taught. None when neither.
std::unique_ptr<EntryOutcome> check_file_entry(CheckRun& run, size_t i) {
  std::optional<FileInfo> info = read_entry(run, run.entries[i]);
  if (!info) return nullptr;

  // A record that could vouch for the file means it most likely need not be read at all.
  auto found = run.cached.find(info->path);
  const CachedFileInfo* cached = found == run.cached.end() ? nullptr : &found->second;
  bool vouched = cached != nullptr && same_hash(cached->hash, info->hash);
  Result<LocalFile> local = find_local_file(run, info->path, !vouched);
  if (!local) {
    log::error(kHashLogTarget, "Path validation failed for {}: {}", info->path, local.error());
    return nullptr;
  }

  uint64_t count = run.counted.fetch_add(1) + 1;
  emit_file_check_progress(run, info->path, count);
  run.bar.advance();

  std::optional<CachedFileInfo> learnt;
  std::optional<uint64_t> existing = missing_bytes_base(run, *info, *local, cached, learnt);
  if (!existing && !learnt) return nullptr;
  auto outcome = std::make_unique<EntryOutcome>(EntryOutcome{.learnt = std::move(learnt)});
  if (existing) {
    run.to_update.fetch_add(1);
    run.total_size.fetch_add(info->size);
    info->existing_size = *existing;
    outcome->fetch = std::move(info);
  }
  return outcome;
}

// The list's entries, largest first: sizes range from bytes to gigabytes, and a large file
// taken last would leave one core hashing while the others wait. Entries without a usable size
// come last; they are left out quickly.
std::vector<size_t> largest_first(const Json& entries) {
  std::vector<std::pair<uint64_t, size_t>> sized;
  sized.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t size = 0;
    const Json& entry = entries[i];
    if (entry.is_object()) {
      auto found = entry.find("size");
      if (found != entry.end() && found->is_number_unsigned()) size = found->get<uint64_t>();
    }
    sized.emplace_back(size, i);
  }
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<size_t> order;
  order.reserve(sized.size());
  for (const auto& item : sized) order.push_back(item.second);
  return order;
}

// Every entry on all cores: each thread takes the next entry as it comes free. Each outcome
// lands in its entry's slot, which keeps the list order.
std::vector<FileInfo> check_all_entries(CheckRun& run) {
  const std::vector<size_t> order = largest_first(run.entries);
  run.outcomes.resize(run.total);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t at = next.fetch_add(1); at < order.size(); at = next.fetch_add(1)) {
      size_t i = order[at];
      run.outcomes[i] = check_file_entry(run, i);
    }
  };
  runtime::on_every_arena_thread(worker);
  std::vector<FileInfo> records;
  for (std::unique_ptr<EntryOutcome>& outcome : run.outcomes) {
    if (outcome && outcome->fetch) records.push_back(std::move(*outcome->fetch));
  }
  return records;
}

// What the check learnt, in list order, for saving over the loaded records.
std::vector<LearntRecord> learnt_records(const CheckRun& run) {
  std::vector<LearntRecord> learnt;
  for (size_t i = 0; i < run.outcomes.size(); ++i) {
    if (!run.outcomes[i] || !run.outcomes[i]->learnt) continue;
    const Json& path = run.entries[i].at("path");
    learnt.push_back({path.get_ref<const std::string&>(), &*run.outcomes[i]->learnt});
  }
  return learnt;
}

Json completed_payload(const CheckRun& run, size_t answered) {
  auto elapsed = Clock::now() - run.start;
  auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  Json payload = Json::object();
  payload["total_files"] = run.total;
  payload["files_to_update"] = answered;
  payload["total_size"] = run.total_size.load();
  payload["total_time_seconds"] =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (run.total == 0)
    payload["average_time_per_file_ms"] = nullptr;
  else
    payload["average_time_per_file_ms"] =
        static_cast<double>(whole_ms) / static_cast<double>(run.total);
  return payload;
}

}  // namespace

runtime::Task<Result<std::vector<FileInfo>>> get_files_to_update(bridge::EventSink& events,
                                                                 FileCheckLimits limits) {
  log::info(kHashLogTarget, "Starting get_files_to_update");
  Clock::time_point start = Clock::now();

  // The file cache is read while the list travels: the check needs both before its first
  // entry, and reading the cache is silent whatever becomes of the list.
  FileCacheMap cached;
  auto fetch = [limits, &cached]() -> Result<Json> {
    // A thread of its own: a task for the hashing pool would wake all its threads to spin
    // beside the transfer. Joined below, before anything else reads the map.
    std::jthread loading([&cached] {
      try {
        if (Result<std::filesystem::path> path = get_cache_file_path())
          cached = load_file_cache(*path);
      } catch (const std::exception&) {
        cached.clear();  // out of memory: the check runs without a cache
      }
    });
    Result<Json> list = [&]() -> Result<Json> {
      Result<http::Client> client = http::build_client_for(http::ClientUse::ServerFileList);
      if (!client) return fail("Failed to create HTTP client: " + client.error());
      Result<std::string> url = kavolib::config::get_config_value("HASH_FILE_URL");
      if (!url) return fail(url.error());
      return fetch_server_file_list(*client, *url, limits);
    }();
    loading.join();
    return list;
  };
  Result<Json> list = co_await runtime::on_blocking_pool(fetch);
  if (!list) co_return fail(list.error());

  auto read_config = [] { return settings::load_game_config(); };
  Result<settings::GameConfig> config = co_await runtime::on_blocking_pool(read_config);
  if (!config) co_return fail(config.error());
  log::info(kHashLogTarget, "Local game path: {}", text::quoted(config->game_path.string()));
  log::info(kHashLogTarget, "Attempting to read server hash file");

  if (!list->is_object() || !list->contains("files") || !(*list)["files"].is_array())
    co_return fail("Invalid server hash file format");
  const Json& entries = (*list)["files"];
  log::info(kHashLogTarget, "Server hash file parsed, {} files found", entries.size());
  log::info(kHashLogTarget, "Starting file comparison");

  std::optional<platform::OpenFile> root;
  if (auto opened = platform::open_folder(config->game_path)) root = std::move(*opened);
  CheckRun run{.events = events,
               .game_folder = config->game_path,
               .root = std::move(root),
               .entries = entries,
               .total = entries.size(),
               .start = start,
               .cached = std::move(cached),
               .bar = ConsoleProgress(entries.size())};

  auto check = [&run] { return check_all_entries(run); };
  std::vector<FileInfo> records = co_await runtime::on_blocking_pool(check);

  run.bar.finish("File comparison completed");
  Status sent = emit_event(events, kProgressEvent,
                           progress_payload("", 100.0, run.total, run.total, elapsed_seconds(run),
                                            run.to_update.load()));
  if (!sent)
    log::error(kHashLogTarget, "Error emitting final file_check_progress event: {}", sent.error());

  // A failed save is logged by save_cache and changes nothing for the page.
  std::vector<LearntRecord> learnt = learnt_records(run);
  co_await save_cache(run.cached, learnt);
  log::info(kHashLogTarget, "File comparison completed. Files to update: {}", records.size());
  (void)emit_event(events, kCompletedEvent, completed_payload(run, records.size()));
  co_return records;
}

}  // namespace kavo::services
