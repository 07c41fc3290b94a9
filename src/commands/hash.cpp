/*
 * The two check commands share check_files, which reads the optional hashAll flag and then awaits
 * the service's file check with the caller's event sink. get_files_to_update answers the records
 * as JSON, while check_update_required answers only whether there are any. clear_cache empties the
 * download map before deleting the cache file. generate_hash_file answers the service's summary
 * text.
 */
#include "commands/hash.h"

#include <optional>
#include <string_view>
#include <utility>

#include "services/file_check/file_cache.h"
#include "services/file_check/file_check.h"
#include "services/file_check/file_list_generation.h"
#include "services/game_files/file_records.h"
#include "state/download_state.h"

// The game-file commands: the file check, the file-list generation and the cache.

namespace kavo::commands {

runtime::Task<Answer> clear_cache(Json, CommandContext&) {
  // The map is emptied first and stays empty even when deleting the cache file then fails; the
  // failure text is answered.
  co_await state::reset_download_map();
  auto remove = [] { return services::delete_file_cache(); };
  Status removed = co_await runtime::on_blocking_pool(remove);
  if (!removed) co_return fail(removed.error());
  co_return Json(nullptr);
}

namespace {

// The check's optional `hashAll`: true reads every file whatever the file cache holds (Check &
// Repair); absent, null or false lets the cache vouch as at start-up.
Result<services::CacheUse> cache_use_of(std::string_view command, const Json& args) {
  Result<std::optional<bool>> hash_all = Args(command, args).optional_boolean("hashAll");
  if (!hash_all) return fail(hash_all.error());
  // For example, {"hashAll": true} gives HashEveryFile; {}, {"hashAll": null} and {"hashAll":
  // false} all give TrustRecords. A non-boolean value fails with the argument reader's text.
  return hash_all->value_or(false) ? services::CacheUse::HashEveryFile
                                   : services::CacheUse::TrustRecords;
}

runtime::Task<Result<std::vector<services::FileInfo>>> check_files(std::string_view command,
                                                                   const Json& args,
                                                                   CommandContext& context) {
  Result<services::CacheUse> cache_use = cache_use_of(command, args);
  if (!cache_use) co_return fail(cache_use.error());
  // A failure from the argument or from the service passes through unchanged, so both callers
  // answer the same text.
  co_return co_await services::get_files_to_update(context.events, *cache_use);
}

}  // namespace

runtime::Task<Answer> get_files_to_update(Json args, CommandContext& context) {
  Result<std::vector<services::FileInfo>> records =
      co_await check_files("get_files_to_update", args, context);
  if (!records) co_return fail(records.error());
  co_return services::file_infos_to_json(std::move(*records));
}

runtime::Task<Answer> check_update_required(Json args, CommandContext& context) {
  Result<std::vector<services::FileInfo>> records =
      co_await check_files("check_update_required", args, context);
  if (!records) co_return fail(records.error());
  // True as soon as one record is listed; the records themselves are dropped.
  co_return Json(!records->empty());
}

runtime::Task<Answer> generate_hash_file(Json, CommandContext& context) {
  Result<std::string> summary = co_await services::generate_hash_file(context.events);
  if (!summary) co_return fail(summary.error());
  co_return Json(std::move(*summary));
}

}  // namespace kavo::commands
