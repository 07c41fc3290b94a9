#include "services/file_check/file_list_generation.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "http/url.h"
#include "kavolib/config.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "runtime/arena.h"
#include "services/file_check/console_progress.h"
#include "services/file_check/file_check.h"
#include "services/game_files/file_records.h"
#include "services/game_files/sha256.h"
#include "settings/game_config.h"

namespace kavo::services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgressEvent = "hash_file_progress";

// One entry of a walk, with its own type (links are not followed): its path as the walk
// reached it, and the part below the game folder, '/' between names. Plain text rather than
// std::filesystem paths, which take every path apart into parts on construction: for a game's
// tens of thousands of files that cost more than reading the folders.
struct WalkEntry {
  std::string path;
  std::string relative;
  fs::file_type type = fs::file_type::unknown;
};

// Walks a folder tree without following links, one folder read at a time. A folder that cannot
// be read is reported as an error in its place and the walk goes on after it.
class TreeWalk {
 public:
  explicit TreeWalk(const fs::path& root) { folders_.push_back(WalkEntry{root.native(), {}}); }

  // The next entry; an error for a folder that cannot be read; none at the end.
  std::optional<Result<WalkEntry>> next() {
    while (ready_.empty()) {
      if (folders_.empty()) return std::nullopt;
      WalkEntry folder = std::move(folders_.back());
      folders_.pop_back();
      if (Status read = read_folder(folder); !read) return Result<WalkEntry>(fail(read.error()));
    }
    WalkEntry entry = std::move(ready_.back());
    ready_.pop_back();
    return Result<WalkEntry>(std::move(entry));
  }

 private:
  Status read_folder(const WalkEntry& folder) {
    Result<std::vector<platform::FolderEntry>> listed = platform::read_folder(folder.path);
    if (!listed)
      return fail(fmt::format("IO error for operation on {}: {}", folder.path, listed.error()));
    // As a path joins a name: a separator unless the folder's text already ends in one.
    std::string_view separator =
        folder.path.empty() || folder.path.back() == '/' ? std::string_view() : "/";
    for (platform::FolderEntry& item : *listed) {
      WalkEntry entry{
          .path = folder.path + std::string(separator) + item.name,
          .relative = folder.relative.empty() ? item.name : folder.relative + "/" + item.name,
          .type = item.type};
      if (entry.type == fs::file_type::directory) folders_.push_back(entry);
      ready_.push_back(std::move(entry));
    }
    return {};
  }

  std::vector<WalkEntry> folders_;
  std::vector<WalkEntry> ready_;
};

// The skip rules on a path below the game folder, '/' between names.
bool should_skip_relative(const std::string& text, const std::set<std::string>& skip_list) {
  if (text::utf8_error(text)) return false;
  if (text.empty()) return true;
  if (text.find('/') == std::string::npos) return true;
  for (const std::string& entry : skip_list) {
    if (text.starts_with(entry)) return true;
  }
  return false;
}

// The part of `path` below `folder`, compared component by component; none outside it.
std::optional<fs::path> below(const fs::path& path, const fs::path& folder) {
  // A walk entry is the folder's own text, '/' and plain names: cutting the text gives the
  // same result as comparing components, without taking every path apart (this runs twice
  // for every file of the installation).
  const std::string& whole = path.native();
  const std::string& base = folder.native();
  if (!base.empty() && base.back() != '/' && whole.size() > base.size() + 1 &&
      whole.starts_with(base) && whole[base.size()] == '/') {
    std::string_view rest = std::string_view(whole).substr(base.size() + 1);
    if (rest.front() != '/' && rest.back() != '/' && rest.find("//") == std::string_view::npos)
      return fs::path(rest);
  }
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing separator of the folder shows as one empty last component.
  if (folder_end != folder.end() && !(std::next(folder_end) == folder.end() && folder_end->empty()))
    return std::nullopt;
  fs::path rest;
  for (; path_at != path.end(); ++path_at) rest /= *path_at;
  return rest;
}

struct GenerationRun {
  bridge::EventSink& events;
  fs::path game_folder;
  fs::path resolved_folder;  // links resolved, to tell where a link leads
  std::set<std::string> skip_list;
  std::string file_server_url;
  uint64_t total = 0;
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> total_size{0};
  std::mutex failure_lock;
  std::vector<Result<WalkEntry>> walked;
  std::atomic<bool> failed{false};
  std::optional<std::string> failure;  // the first one, under failure_lock
  // A slot per walked entry, filled in the order files finish: `listed` hands out the next
  // slot, so no thread waits for another to add its file.
  std::vector<FileInfo> files;
  std::atomic<size_t> listed{0};
  ConsoleProgress bar;
};

// The game folder walked once: every entry, the ones it could not read among them, and the
// count of the files that will be listed. The same walk then feeds the processing, which
// fails on the unreadable entries the count passed over; walking the tree a second time would
// cost as much as the count and find the same entries.
struct WalkedTree {
  std::vector<Result<WalkEntry>> entries;
  uint64_t count = 0;
};

WalkedTree walk_tree(const fs::path& game_folder, const std::set<std::string>& skip_list) {
  TreeWalk walk(game_folder);
  WalkedTree tree;
  while (std::optional<Result<WalkEntry>> entry = walk.next()) {
    if (*entry && (*entry)->type == fs::file_type::regular &&
        !should_skip_relative((*entry)->relative, skip_list))
      ++tree.count;
    tree.entries.push_back(std::move(*entry));
  }
  return tree;
}

// A link is listed only when it leads to a regular file inside the game folder: a link to a
// file elsewhere (a key, a document) must never end up in a published list.
bool is_listable(const GenerationRun& run, const WalkEntry& entry) {
  if (entry.type == fs::file_type::regular) return true;
  if (entry.type != fs::file_type::symlink) return false;
  std::error_code error;
  fs::path target = fs::canonical(fs::path(entry.path), error);
  if (error || !fs::is_regular_file(target, error)) return false;
  return below(target, run.resolved_folder).has_value();
}

// The file's address: the file server's address, '/' and the path with each name percent-
// encoded, so a name holding a blank, '#', '?' or '%' still names the file.
std::string file_address(const std::string& file_server_url, std::string_view path) {
  std::string address = file_server_url;
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    address += '/';
    address += http::percent_encode_component(path.substr(start, end - start));
    if (end == std::string_view::npos) return address;
    start = end + 1;
  }
}

Status process_file_for_hash_list(GenerationRun& run, const Result<WalkEntry>& walked) {
  if (!walked) return fail(walked.error());
  const WalkEntry& entry = *walked;
  if (!is_listable(run, entry) || should_skip_relative(entry.relative, run.skip_list)) return {};
  const std::string& path = entry.relative;
  if (text::utf8_error(path)) return {};
  // On this system '\' is part of a name; such a path would be refused by every reader of
  // the list, so it is not published.
  if (path.find('\\') != std::string::npos) return {};

  log::info(kHashLogTarget, "Processing file: {}", path);
  Result<FileDigest> digest = digest_file(fs::path(entry.path));
  if (!digest) return fail(digest.error());

  uint64_t size = digest->size;
  FileInfo info{.path = path,
                .hash = std::move(digest->hash),
                .size = size,
                .url = file_address(run.file_server_url, path)};
  run.files[run.listed.fetch_add(1)] = std::move(info);
  uint64_t total_size = run.total_size.fetch_add(size) + size;
  uint64_t processed = run.processed.fetch_add(1) + 1;
  run.bar.advance();

  double progress = static_cast<double>(processed) / static_cast<double>(run.total) * 100.0;
  Json payload = Json::object();
  payload["current_file"] = path;
  payload["progress"] = std::isfinite(progress) ? Json(progress) : Json(nullptr);
  payload["processed_files"] = processed;
  payload["total_files"] = run.total;
  payload["total_size"] = total_size;
  try {
    run.events.emit(kProgressEvent, std::move(payload));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

// The walk's files are handed out largest first: a game's few big archives, met last in the
// walk, would otherwise leave one thread hashing for a long while after the others ran out of
// files. A folder the walk could not read comes first of all, so such a run fails at once
// rather than after hashing everything else. Each pool thread takes the next entry until they
// run out or one fails.
void process_entries(GenerationRun& run) {
  const std::vector<Result<WalkEntry>>& walked = run.walked;
  std::vector<uint64_t> sizes(walked.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, walked.size(), 256),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        if (!walked[i] || walked[i]->type != fs::file_type::regular) continue;
                        std::error_code error;
                        uintmax_t size = fs::file_size(fs::path(walked[i]->path), error);
                        if (!error) sizes[i] = size;
                      }
                    });
  std::vector<size_t> order(walked.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (walked[a].has_value() != walked[b].has_value()) return !walked[a].has_value();
    return sizes[a] > sizes[b];
  });

  std::atomic<size_t> next{0};
  auto worker = [&] {
    while (!run.failed.load()) {
      size_t at = next.fetch_add(1);
      if (at >= order.size()) return;
      Status done = process_file_for_hash_list(run, walked[order[at]]);
      if (!done) {
        std::lock_guard guard(run.failure_lock);
        if (!run.failure) run.failure = done.error();
        run.failed.store(true);
        return;
      }
    }
  };
  runtime::on_every_arena_thread(worker);
}

}  // namespace

std::set<std::string> build_skip_list() {
  return {"$Patch",
          "Binaries/cookies.dat",
          "V7Game/GuildFlagUpload",
          "V7Game/GuildLogoUpload",
          "V7Game/ImageCache",
          "V7Game/Logs",
          "V7Game/Screenshots",
          "V7Game/Config/V7Engine.ini",
          "V7Game/Config/V7Game.ini",
          "V7Game/Config/V7Input.ini",
          "V7Game/Config/V7Lightmass.ini",
          "V7Game/Config/V7Option.ini",
          "V7Game/Config/V7SystemSettings.ini",
          "V7Game/Config/V7TBASettings.ini",
          "V7Game/Config/V7UI.ini",
          "Launcher.exe",
          "local.db",
          "version.ini",
          "unins000.dat",
          "unins000.exe"};
}

bool should_skip_path(const fs::path& path, const fs::path& game_folder,
                      const std::set<std::string>& skip_list) {
  std::optional<fs::path> relative = below(path, game_folder);
  if (!relative) return false;
  return should_skip_relative(relative->generic_string(), skip_list);
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
  uint64_t nanos = static_cast<uint64_t>(elapsed.count());
  auto with_fraction = [](uint64_t whole, uint64_t rest, int digits, std::string_view unit) {
    std::string fraction = fmt::format("{:0{}}", rest, digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) return fmt::format("{}{}", whole, unit);
    return fmt::format("{}.{}{}", whole, fraction, unit);
  };
  if (nanos >= 1'000'000'000)
    return with_fraction(nanos / 1'000'000'000, nanos % 1'000'000'000, 9, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

runtime::Task<Result<std::string>> generate_hash_file(bridge::EventSink& events) {
  Clock::time_point start = Clock::now();
  auto read_config = [] { return settings::load_game_config(); };
  Result<settings::GameConfig> config = co_await runtime::on_blocking_pool(read_config);
  if (!config) co_return fail(config.error());
  const fs::path game_folder = config->game_path;
  const fs::path output = game_folder / kHashListName;
  log::info(kHashLogTarget, "Game path: {}", text::quoted(game_folder.string()));
  log::info(kHashLogTarget, "Output path: {}", text::quoted(output.string()));

  Result<std::string> file_server_url = kavolib::config::get_config_value("FILE_SERVER_URL");
  if (!file_server_url) co_return fail(file_server_url.error());

  std::set<std::string> skip_list = build_skip_list();
  auto walk = [&game_folder, &skip_list] { return walk_tree(game_folder, skip_list); };
  WalkedTree tree = co_await runtime::on_blocking_pool(walk);
  const uint64_t total = tree.count;
  log::info(kHashLogTarget, "Total files to process: {}", total);

  std::error_code error;
  fs::path resolved = fs::canonical(game_folder, error);
  GenerationRun run{.events = events,
                    .game_folder = game_folder,
                    .resolved_folder = error ? game_folder : resolved,
                    .skip_list = std::move(skip_list),
                    .file_server_url = std::move(*file_server_url),
                    .total = total,
                    .walked = std::move(tree.entries),
                    .bar = ConsoleProgress(total)};
  run.files.resize(run.walked.size());
  auto process = [&run] { process_entries(run); };
  co_await runtime::on_blocking_pool(process);
  if (run.failure) {
    log::error(kHashLogTarget, "Error during file processing: {}", *run.failure);
    co_return fail(*run.failure);
  }

  run.bar.finish("File processing completed");
  log::info(kHashLogTarget, "Generating JSON");
  run.files.resize(run.listed.load());
  const HashFile document{std::move(run.files)};
  log::info(kHashLogTarget, "Writing hash file");
  // Written beside and renamed into place inside the game folder: a failed write never leaves
  // half a list, and a link at the list's name is replaced, never written through. The list is
  // published, so it is made readable as any new file is. The text goes to the file as it is
  // made.
  auto write = [&game_folder, &document]() -> Status {
    Result<platform::OpenFile> folder = platform::open_folder(game_folder);
    if (!folder) return fail(folder.error());
    return platform::replace_in_folder(*folder, std::string(kHashListName),
                                       [&document](const platform::PieceWriter& piece) {
                                         return write_hash_file_text(document, piece);
                                       },
                                       {.new_file_mode = std::nullopt});
  };
  Status written = co_await runtime::on_blocking_pool(write);
  if (!written) co_return fail(written.error());

  std::string took = duration_text(Clock::now() - start);
  uint64_t processed = run.processed.load();
  uint64_t total_size = run.total_size.load();
  log::info(kHashLogTarget, "Hash file generation completed in {}", took);
  log::info(kHashLogTarget, "Total files processed: {}", processed);
  log::info(kHashLogTarget, "Total size: {} bytes", total_size);
  co_return fmt::format(
      "Hash file generated successfully. Processed {} files with a total size of {} bytes in {}",
      processed, total_size, took);
}

}  // namespace kavo::services
