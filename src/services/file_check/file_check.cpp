#include "services/file_check/file_check.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "http/policy.h"
#include "kavolib/config.h"
#include "services/file_check/console_progress.h"
#include "services/file_check/file_cache.h"
#include "services/file_check/file_check_local.h"
#include "services/file_check/file_check_team.h"
#include "services/game_files/durable_writes.h"
#include "settings/game_config.h"

namespace kavo::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgressEvent = "file_check_progress";
constexpr std::string_view kCompletedEvent = "file_check_completed";

// One run of the check, shared by its threads.
struct CheckRun {
  bridge::EventSink& events;
  CacheUse cache_use = CacheUse::TrustRecords;
  FileCheckLimits limits;
  Clock::time_point start;
  // Lines about left-out entries are made only when they are kept: one may render an entry.
  bool keep_left_out_lines = false;

  // The list as it arrives: the entries that passed their field checks, in list order. A
  // deque, so an entry stays where it is while later ones arrive and threads work on it.
  std::deque<CheckedEntry> entries;
  size_t first_entry = 0;              // those before came with an earlier "files" member
  std::vector<CheckedEntry*> arrived;  // entries of the piece being read, to hash ahead
  AcceptedOrigins origins;

  // Made ready by the team's thread while the list travels. The cache as loaded is only read
  // during the check, so every thread looks it up without a lock; what the check learns goes
  // to the entries and is saved over it at the end.
  FileCacheMap cached;
  bool cache_read = false;                  // the cache file was there and read whole
  std::optional<LocalFolder> ahead_folder;  // the game folder the settings named at the start
  // The folder the comparison reads, opened afresh once the list is whole: what was found
  // missing, or opened, ahead may have changed since.
  std::optional<LocalFolder> folder;
  bool ahead_counts = false;  // hashes taken ahead were taken in the same game folder
  // The game folder's file system, synced before anything read from it is vouched for.
  std::optional<DurableWrites> durable;

  uint64_t total = 0;
  std::atomic<uint64_t> counted{0};
  std::atomic<uint64_t> to_update{0};
  std::atomic<uint64_t> total_size{0};
  std::optional<ConsoleProgress> bar;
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

// The record that may vouch for the file at `path`; none when every file is read.
const CachedFileInfo* cached_record(const CheckRun& run, const std::string& path) {
  if (run.cache_use == CacheUse::HashEveryFile) return nullptr;
  auto found = run.cached.find(path);
  return found == run.cached.end() ? nullptr : &found->second;
}

// On the team's thread while the list travels: the cache, and the game folder as the settings
// name it now, so files can be hashed before the list is whole. Silent whatever becomes of the
// list; the settings are read for real (and made when missing) only once the list is in.
bool prepare(CheckRun& run) {
  try {
    if (Result<std::filesystem::path> path = get_cache_file_path()) {
      if (std::optional<FileCacheMap> read = read_file_cache(*path)) {
        run.cached = std::move(*read);
        run.cache_read = true;
      }
    }
  } catch (const std::exception&) {
    run.cached.clear();  // out of memory: the check runs without a cache
    run.cache_read = false;
  }
  std::optional<settings::GameConfig> config = settings::peek_game_config();
  if (!config || config->game_path.empty()) return false;
  run.ahead_folder.emplace(config->game_path);
  return true;
}

void hash_entry_ahead(CheckRun& run, CheckedEntry& entry) {
  entry.cached = cached_record(run, entry.info.path);
  entry.cache_looked_up = true;
  std::optional<EarlyHash> early = hash_ahead(*run.ahead_folder, entry.info, entry.cached);
  if (early) entry.early = std::make_unique<EarlyHash>(std::move(*early));
}

// One entry against the game folder, with its event; what it gave stays with the entry.
void compare_entry(CheckRun& run, CheckedEntry& entry) {
  // An entry still being hashed ahead is about to have its hash: waiting beats reading twice.
  CheckTeam::wait_ahead(entry);
  const FileInfo& info = entry.info;
  const CachedFileInfo* cached =
      entry.cache_looked_up ? entry.cached : cached_record(run, info.path);
  const EarlyHash* early = run.ahead_counts ? entry.early.get() : nullptr;
  // A record or an early hash that could vouch for the file means it most likely need not be
  // read at all: it is only examined.
  bool vouched = cached != nullptr && same_hash(cached->hash, info.hash);
  Result<LocalFile> local = find_local_file(*run.folder, info.path, !vouched && early == nullptr);
  if (!local) {
    log::error(kHashLogTarget, "Path validation failed for {}: {}", info.path, local.error());
    return;
  }

  uint64_t count = run.counted.fetch_add(1) + 1;
  emit_file_check_progress(run, info.path, count);
  run.bar->advance();

  std::optional<CachedFileInfo> learnt;
  std::optional<uint64_t> existing =
      missing_bytes_base(*run.folder, info, *local, cached, early, learnt);
  if (learnt) {
    // Its record is saved once its bytes are synced, on whichever file system it lies.
    if (local->file) run.durable->include(*local->file);
    entry.learnt = std::make_unique<CachedFileInfo>(std::move(*learnt));
  }
  entry.early.reset();
  if (existing) {
    run.to_update.fetch_add(1);
    run.total_size.fetch_add(info.size);
    entry.info.existing_size = *existing;
    entry.fetch = true;
  }
}

// The list's entries as the reading hands them over: checked, kept, and offered to the team a
// piece at a time (one wake-up per piece rather than per entry).
ListIntake intake_for(CheckRun& run, CheckTeam& team) {
  ListIntake intake;
  intake.keep_entry_text = run.keep_left_out_lines;
  intake.entry = [&run](ListEntryFields& fields) {
    std::string line;
    std::optional<FileInfo> info =
        read_list_entry(fields, run.origins, run.keep_left_out_lines ? &line : nullptr);
    if (!info) {
      // Written as the entry goes by: a list of millions of left-out entries must not be held
      // as millions of lines.
      if (!line.empty()) log::write(log::Level::Error, kHashLogTarget, line);
      return;
    }
    run.arrived.push_back(&run.entries.emplace_back(std::move(*info)));
  };
  intake.restart = [&run, &team] {
    run.first_entry = run.entries.size();
    run.arrived.clear();
    team.drop_offers();
  };
  intake.piece_read = [&run, &team] {
    team.offer(run.arrived);
    run.arrived.clear();
  };
  return intake;
}

// The comparison's order: entries nobody hashed ahead, largest first (sizes range from bytes to
// gigabytes, and a large file taken last would leave one core hashing while the others wait);
// then those hashed ahead, which only need a look; last those still being hashed, which are
// done by the time a thread reaches them.
std::vector<CheckedEntry*> comparison_order(CheckRun& run) {
  std::vector<CheckedEntry*> waiting;
  std::vector<CheckedEntry*> done;
  std::vector<CheckedEntry*> hashing;
  for (size_t i = run.first_entry; i < run.entries.size(); ++i) {
    CheckedEntry& entry = run.entries[i];
    switch (entry.early_state.load()) {
      case CheckedEntry::Early::Waiting:
        waiting.push_back(&entry);
        break;
      case CheckedEntry::Early::Done:
        done.push_back(&entry);
        break;
      case CheckedEntry::Early::Hashing:
        hashing.push_back(&entry);
        break;
    }
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const auto* a, const auto* b) { return a->info.size > b->info.size; });
  waiting.insert(waiting.end(), done.begin(), done.end());
  waiting.insert(waiting.end(), hashing.begin(), hashing.end());
  return waiting;
}

// The check up to the last entry compared, on the blocking pool: the list is fetched and read
// while the team hashes ahead what has arrived, then every entry is compared on all cores.
Status run_check(CheckRun& run) {
  CheckTeam team([&run] { return prepare(run); },
                 [&run](CheckedEntry& entry) { hash_entry_ahead(run, entry); },
                 [&run](CheckedEntry& entry) { compare_entry(run, entry); });
  ListIntake intake = intake_for(run, team);
  Result<ServerListShape> shape = [&]() -> Result<ServerListShape> {
    Result<http::Client> client = http::build_client_for(http::ClientUse::ServerFileList);
    if (!client) return fail("Failed to create HTTP client: " + client.error());
    Result<std::string> url = kavolib::config::get_config_value("HASH_FILE_URL");
    if (!url) return fail(url.error());
    return fetch_server_file_list(*client, *url, run.limits, intake);
  }();
  if (!shape) return fail(shape.error());

  Result<settings::GameConfig> config = settings::load_game_config();
  if (!config) return fail(config.error());
  log::info(kHashLogTarget, "Local game path: {}", text::quoted(config->game_path.string()));
  log::info(kHashLogTarget, "Attempting to read server hash file");
  if (!shape->has_files_array) return fail("Invalid server hash file format");
  log::info(kHashLogTarget, "Server hash file parsed, {} files found", shape->entries);
  log::info(kHashLogTarget, "Starting file comparison");

  team.wait_prepared();
  team.stop_ahead();
  run.folder.emplace(config->game_path);
  run.durable.emplace(config->game_path);
  run.ahead_counts = run.ahead_folder && run.ahead_folder->path == config->game_path;
  run.total = shape->entries;
  run.bar.emplace(run.total);
  team.compare_all(comparison_order(run));
  return {};
}

// What the check learnt, in list order, for saving over the loaded records.
std::vector<LearntRecord> learnt_records(const CheckRun& run) {
  std::vector<LearntRecord> learnt;
  for (size_t i = run.first_entry; i < run.entries.size(); ++i) {
    const CheckedEntry& entry = run.entries[i];
    if (entry.learnt) learnt.push_back({entry.info.path, entry.learnt.get()});
  }
  return learnt;
}

// The records to fetch, in list order, taken out of the run.
std::vector<FileInfo> take_records(CheckRun& run) {
  std::vector<FileInfo> records;
  records.reserve(run.to_update.load());
  for (size_t i = run.first_entry; i < run.entries.size(); ++i) {
    CheckedEntry& entry = run.entries[i];
    if (entry.fetch) records.push_back(std::move(entry.info));
  }
  return records;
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
                                                                 CacheUse cache_use,
                                                                 FileCheckLimits limits) {
  log::info(kHashLogTarget, "Starting get_files_to_update");
  CheckRun run{.events = events,
               .cache_use = cache_use,
               .limits = limits,
               .start = Clock::now(),
               .keep_left_out_lines = log::enabled(log::Level::Error, kHashLogTarget)};
  auto check = [&run] { return run_check(run); };
  Status checked = co_await runtime::on_blocking_pool(check);
  if (!checked) co_return fail(checked.error());

  run.bar->finish("File comparison completed");
  Status sent = emit_event(events, kProgressEvent,
                           progress_payload("", 100.0, run.total, run.total, elapsed_seconds(run),
                                            run.to_update.load()));
  if (!sent)
    log::error(kHashLogTarget, "Error emitting final file_check_progress event: {}", sent.error());

  // A failed save is logged by save_cache and changes nothing for the page.
  std::vector<LearntRecord> learnt = learnt_records(run);
  // A file read here may not be on the disk yet (a download cut short with the launcher): a
  // crash could still take its bytes and leave its length and time, so its record is saved
  // only once its bytes are there.
  if (!learnt.empty()) {
    auto sync = [&run] { return run.durable->sync(); };
    Status synced = co_await runtime::on_blocking_pool(sync);
    if (!synced) {
      log::error(kHashLogTarget, "{}", synced.error());
      learnt.clear();
    }
  }
  // A check that learnt nothing over a cache read whole would write back the records the file
  // already holds: the file is left as it is. A missing or broken one is written afresh.
  if (!learnt.empty() || !run.cache_read) co_await save_cache(run.cached, learnt);
  std::vector<FileInfo> records = take_records(run);
  log::info(kHashLogTarget, "File comparison completed. Files to update: {}", records.size());
  (void)emit_event(events, kCompletedEvent, completed_payload(run, records.size()));
  co_return records;
}

}  // namespace kavo::services
