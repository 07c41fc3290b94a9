#include "commands/hash.h"

#include <utility>

#include "services/file_check/file_cache.h"
#include "services/file_check/file_check.h"
#include "services/file_check/file_list_generation.h"
#include "services/game_files/file_records.h"
#include "state/download_state.h"

// The game-file commands: the file check, the file-list generation and the cache.

namespace kavo::commands {

runtime::Task<Answer> clear_cache(Json, CommandContext&) {
  co_await state::reset_download_map();
  auto remove = [] { return services::delete_file_cache(); };
  Status removed = co_await runtime::on_blocking_pool(remove);
  if (!removed) co_return fail(removed.error());
  co_return Json(nullptr);
}

runtime::Task<Answer> get_files_to_update(Json, CommandContext& context) {
  Result<std::vector<services::FileInfo>> records =
      co_await services::get_files_to_update(context.events);
  if (!records) co_return fail(records.error());
  co_return services::file_infos_to_json(std::move(*records));
}

runtime::Task<Answer> check_update_required(Json, CommandContext& context) {
  Result<std::vector<services::FileInfo>> records =
      co_await services::get_files_to_update(context.events);
  if (!records) co_return fail(records.error());
  co_return Json(!records->empty());
}

runtime::Task<Answer> generate_hash_file(Json, CommandContext& context) {
  Result<std::string> summary = co_await services::generate_hash_file(context.events);
  if (!summary) co_return fail(summary.error());
  co_return Json(std::move(*summary));
}

}  // namespace kavo::commands
