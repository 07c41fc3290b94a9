#include "commands/game_folder.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "commands/context.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "platform/dialogs.h"
#include "services/file_check/file_cache.h"
#include "settings/game_config.h"
#include "state/download_state.h"

namespace kavo::commands {
namespace {

constexpr std::string_view kConfigTarget = log::targets::kConfig;

constexpr char kPickerTitle[] = "Select Kavo Game Folder";
constexpr char kPickerStart[] = "/";
constexpr char kSelectionFailed[] = "Folder selection cancelled or failed";
constexpr char kPathMissing[] = "The specified path does not exist";
constexpr char kNotAFolder[] = "The specified path is not a directory";
constexpr char kPathChangedEvent[] = "game_path_changed";

// What the file work before the comparison found out.
struct Stored {
  std::optional<std::string> previous;  // none when the old settings could not be read
};

// Checks the folder, reads the previous one and rewrites the settings file, in that order. All
// of it touches files, so it runs on the blocking pool.
Result<Stored> check_and_store(const std::string& path) {
  std::error_code error;
  // Follows links, as the folder will be used through them.
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return fail(kPathMissing);
  if (!std::filesystem::is_directory(status)) return fail(kNotAFolder);

  Stored stored;
  // An unreadable settings file counts as no previous folder: the save is then a change.
  if (auto config = settings::load_game_config()) stored.previous = config->game_path.string();

  // Written even when nothing changed, so the file always holds the text as the page sent it.
  Status written = settings::write_game_setting("path", path);
  if (!written) return fail(written.error());
  return stored;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string normalized(path);
  while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
  // push_back, not `= "/"`: GCC 12 at -O2 warns of an overlapping copy there (-Wrestrict, a false
  // positive: GCC bug 105651).
  if (normalized.empty() && !path.empty()) normalized.push_back('/');
  return normalized;
}

bool paths_differ(const std::optional<std::string>& previous, std::string_view path) {
  if (!previous) return true;
  return normalize_path(*previous) != normalize_path(path);
}

runtime::Task<Answer> select_game_folder(Json, CommandContext&) {
  // The picker waits for the user; on the blocking pool no worker waits with it.
  auto pick = [] { return platform::pick_folder(kPickerTitle, kPickerStart); };
  std::optional<std::string> folder = co_await runtime::on_blocking_pool(pick);
  if (!folder) co_return fail(kSelectionFailed);
  co_return Json(std::move(*folder));
}

runtime::Task<Answer> save_game_path_to_config(Json args, CommandContext& context) {
  auto path = Args("save_game_path_to_config", args).text("path");
  if (!path) co_return fail(path.error());
  log::info(kConfigTarget, "Attempting to save game path {} to config file", *path);

  auto store = [folder = *path] { return check_and_store(folder); };
  Result<Stored> stored = co_await runtime::on_blocking_pool(store);
  if (!stored) co_return fail(stored.error());
  if (!paths_differ(stored->previous, *path)) co_return Json(nullptr);

  // Another folder: nothing that described the old one may carry over. Each step has its own
  // guard; together they are no transaction, and a stopping download may still add bytes.
  log::info(kConfigTarget, "Game path changed, resetting download state and file cache");
  state::request_download_cancel();
  co_await state::reset_download_map();
  auto delete_cache = [] {
    // A cache that is absent or cannot be deleted does not stop the save.
    Status deleted = services::delete_file_cache();
    if (!deleted) log::info(kConfigTarget, "File cache not deleted: {}", deleted.error());
  };
  co_await runtime::on_blocking_pool(delete_cache);
  state::DOWNLOADED_BYTES.store(0);
  try {
    context.events.emit(kPathChangedEvent, Json(*path));
  } catch (...) {
    // The folder is stored and the old state dropped; a lost event changes neither.
  }
  co_return Json(nullptr);
}

}  // namespace kavo::commands
