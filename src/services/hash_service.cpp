#include "services/hash_service.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "infrastructure/http/errors.h"
#include "infrastructure/http/policy.h"
#include "infrastructure/http/trusted_host.h"
#include "kavolib/config.h"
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

bool is_success(uint16_t status) {
  return status >= 200 && status <= 299;
}

std::string debug_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What one attempt at the list gave.
struct FetchAttempt {
  bool head_arrived = false;
  http::ResponseHead head;
  std::string body;
  std::optional<std::string> error;  // the client's text when the request failed
};

FetchAttempt fetch_once(const http::Client& client, const std::string& url,
                        const FileCheckLimits& limits) {
  FetchAttempt attempt;
  uint16_t status = 0;
  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    attempt.head_arrived = true;
    status = head.status;
    attempt.head.url = head.url;
    // Only a list is worth reading; an error page's body is not.
    return is_success(head.status);
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    if (attempt.body.size() + chunk.size() > limits.max_list_bytes)
      return fail(http::body_error(attempt.head.url.empty() ? url : attempt.head.url));
    attempt.body.append(chunk);
    return {};
  };
  Result<http::ResponseHead> head = http::send(client, http::Request{.url = url}, sink);
  if (head) {
    attempt.head = std::move(*head);
  } else {
    attempt.head.status = status;
    attempt.error = head.error();
  }
  return attempt;
}

// Progress of one run, shared by the hashing threads.
struct CheckRun {
  commands::EventSink& events;
  std::filesystem::path game_folder;
  const Json& entries;
  uint64_t total = 0;
  Clock::time_point start;
  std::atomic<uint64_t> counted{0};
  std::atomic<uint64_t> to_update{0};
  std::atomic<uint64_t> total_size{0};
  FileCache cache;
  ConsoleProgress bar;
};

double elapsed_seconds(const CheckRun& run) {
  return std::chrono::duration<double>(Clock::now() - run.start).count();
}

Json progress_payload(std::string_view current_file, double progress, uint64_t current_count,
                      uint64_t total_files, double elapsed, uint64_t files_to_update) {
  Json payload = Json::object();
  payload["current_file"] = current_file;
  payload["progress"] = progress;
  payload["current_count"] = current_count;
  payload["total_files"] = total_files;
  payload["elapsed_time"] = elapsed;
  payload["files_to_update"] = files_to_update;
  return payload;
}

// Emitting only posts the event; a sink that throws must not end the check.
Status emit_event(commands::EventSink& events, std::string_view name, Json payload) {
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

// Steps 1 to 6 of an entry: its fields, its address and its path. None (logged) when the
// entry is left out.
std::optional<FileInfo> read_entry(const CheckRun& run, const Json& entry) {
  auto text_field = [&](const char* key) -> std::optional<std::string> {
    if (!entry.is_object()) return std::nullopt;
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    std::string text = found->get<std::string>();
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
  if (Status valid = http::validate_url(*url); !valid) {
    log::error(kHashLogTarget, "URL validation failed for '{}': {}", *url, valid.error());
    return std::nullopt;
  }
  // The check only reads: the path is checked without creating any folder for it.
  if (auto resolved = check_file_path(run.game_folder, *path); !resolved) {
    log::error(kHashLogTarget, "Path validation failed for {}: {}", *path, resolved.error());
    return std::nullopt;
  }
  return FileInfo{.path = std::move(*path),
                  .hash = std::move(*hash),
                  .size = size->get<uint64_t>(),
                  .url = std::move(*url)};
}

// The local copy against the entry: none when it is up to date, else the `existing_size` to
// fetch it with. Only a regular file counts as present; a folder, pipe or device at the path is
// never opened, and a file that cannot be opened, examined or read is fetched whole.
std::optional<uint64_t> missing_bytes_base(CheckRun& run, const FileInfo& entry) {
  auto opened = open_game_file_for_read(run.game_folder, entry.path);
  if (!opened || !*opened) return 0;
  const platform::OpenFile& file = **opened;
  Result<platform::FileStat> info = file.stat();
  if (!info || !info->regular) return 0;
  if (info->size < entry.size) return info->size;
  if (info->size > entry.size) return 0;

  FileTime modified{info->mtime_secs, info->mtime_nanos};
  std::optional<CachedFileInfo> cached = run.cache.find(entry.path);
  if (cached && cached->last_modified == modified && same_hash(cached->hash, entry.hash))
    return std::nullopt;

  Result<std::string> hash = calculate_open_file_hash(file);
  if (!hash) return 0;
  bool same = same_hash(*hash, entry.hash);
  run.cache.insert(entry.path, CachedFileInfo{std::move(*hash), modified});
  if (same) return std::nullopt;
  return 0;
}

std::optional<FileInfo> check_file_entry(CheckRun& run, const Json& entry) {
  std::optional<FileInfo> info = read_entry(run, entry);
  if (!info) return std::nullopt;

  uint64_t count = run.counted.fetch_add(1) + 1;
  emit_file_check_progress(run, info->path, count);
  run.bar.advance();

  std::optional<uint64_t> existing = missing_bytes_base(run, *info);
  if (!existing) return std::nullopt;
  run.to_update.fetch_add(1);
  run.total_size.fetch_add(info->size);
  info->existing_size = *existing;
  return info;
}

// Every entry on all cores, one entry per task: sizes range from bytes to gigabytes, so the
// threads take the next entry as they come free. Each answer lands in its entry's slot, which
// keeps the list order.
std::vector<FileInfo> check_all_entries(CheckRun& run) {
  std::vector<std::optional<FileInfo>> slots(run.total);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, run.total, 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i)
          slots[i] = check_file_entry(run, run.entries[i]);
      },
      tbb::simple_partitioner());
  std::vector<FileInfo> records;
  for (std::optional<FileInfo>& slot : slots) {
    if (slot) records.push_back(std::move(*slot));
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

Result<Json> fetch_server_file_list(const http::Client& client, const std::string& url,
                                    const FileCheckLimits& limits) {
  const int attempts = limits.fetch_attempts;
  for (int a = 1;; ++a) {
    FetchAttempt attempt = fetch_once(client, url, limits);
    bool last = a >= attempts;
    if (!attempt.head_arrived) {
      std::string error = attempt.error.value_or("no response");
      if (last) return fail(fmt::format("Failed to fetch hash file from {}: {}", url, error));
      log::warn(kHashLogTarget, "Hash file fetch attempt {}/{} failed: {}, retrying...", a,
                attempts, error);
    } else if (attempt.head.status == 404) {
      return fail(fmt::format("Hash file not found at {}", url));
    } else if (!is_success(attempt.head.status)) {
      std::string status = http::status_display(attempt.head.status);
      if (last) return fail(fmt::format("Failed to fetch hash file: HTTP {}", status));
      log::warn(kHashLogTarget, "Hash file fetch attempt {}/{} failed with status {}, retrying...",
                a, attempts, status);
    } else {
      // Reading the body and parsing it are one step: either failure ends the check.
      if (attempt.error) return fail("Failed to parse hash file as JSON: " + *attempt.error);
      Json list = Json::parse(attempt.body, nullptr, false);
      if (list.is_discarded()) {
        std::string answered = attempt.head.url.empty() ? url : attempt.head.url;
        return fail("Failed to parse hash file as JSON: " + http::decode_error(answered));
      }
      return list;
    }
    std::this_thread::sleep_for(limits.first_retry_wait * (1 << (a - 1)));
  }
}

runtime::Task<Result<std::vector<FileInfo>>> get_files_to_update(commands::EventSink& events,
                                                                 FileCheckLimits limits) {
  log::info(kHashLogTarget, "Starting get_files_to_update");
  Clock::time_point start = Clock::now();

  auto fetch = [limits]() -> Result<Json> {
    Result<http::Client> client = http::build_client_for(http::ClientUse::ServerFileList);
    if (!client) return fail("Failed to create HTTP client: " + client.error());
    Result<std::string> url = kavolib::config::get_config_value("HASH_FILE_URL");
    if (!url) return fail(url.error());
    return fetch_server_file_list(*client, *url, limits);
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

  FileCacheMap cached = co_await load_cache();
  CheckRun run{.events = events,
               .game_folder = config->game_path,
               .entries = entries,
               .total = entries.size(),
               .start = start,
               .cache = FileCache(std::move(cached)),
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
  co_await save_cache(run.cache.snapshot());
  log::info(kHashLogTarget, "File comparison completed. Files to update: {}", records.size());
  (void)emit_event(events, kCompletedEvent, completed_payload(run, records.size()));
  co_return records;
}

}  // namespace kavo::services
