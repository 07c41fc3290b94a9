/*
 * Checks the download request before any file work. The list is required and must parse as
 * FileInfo records, each record's hash must be 64 hex digits, and the resume count is optional.
 * The service's download then runs on the blocking pool, and the answer is the JSON array of byte
 * counts it returns. The three inline commands only touch the shared download state: the cancel
 * request, the byte counter and the reset.
 */
#include "commands/download.h"

#include <fmt/format.h>

#include "commands/context.h"
#include "services/download/download_run.h"
#include "services/game_files/file_records.h"
#include "state/download_state.h"

namespace kavo::commands {

runtime::Task<Answer> download_all_files(Json args, CommandContext& context) {
  Args decoded("download_all_files", args);
  Result<const Json*> listed = decoded.required("filesToUpdate");
  if (!listed) co_return fail(listed.error());
  Result<std::vector<services::FileInfo>> files = services::file_infos_from_json(**listed);
  // A record that fails to parse is reported against "filesToUpdate", with the parser's text as
  // the reason.
  if (!files) co_return fail(decoded.invalid("filesToUpdate", files.error()));
  // A hash that can never match would make verification delete a good file three times over.
  for (size_t i = 0; i < files->size(); ++i) {
    // The index in the message is zero-based, so a bad third record reads "record 2".
    if (!services::is_sha256_hex((*files)[i].hash)) {
      co_return fail(decoded.invalid(
          "filesToUpdate", fmt::format("record {}: \"hash\" is not 64 hexadecimal digits", i)));
    }
  }
  Result<std::optional<uint64_t>> resume = decoded.optional_u64("resumeDownloaded");
  if (!resume) co_return fail(resume.error());

  // The file list is moved into the job so it lives as long as the job, while the event sink is
  // only referenced and must outlive it. The resume value is an optional, and an absent one means
  // no earlier count.
  auto run = [&events = context.events, files = std::move(*files), resume = *resume] {
    return services::download_all_files(events, files, resume);
  };
  Result<std::vector<uint64_t>> counts = co_await runtime::on_blocking_pool(run);
  if (!counts) co_return fail(counts.error());
  co_return Json(*counts);
}

Answer cancel_downloads(const Json&, CommandContext&) {
  state::request_download_cancel();
  return Json(nullptr);
}

Answer get_downloaded_bytes(const Json&, CommandContext&) {
  return Json(state::get_downloaded_bytes());
}

Answer reset_download_state(const Json&, CommandContext&) {
  state::reset_download_state();
  return Json(nullptr);
}

}  // namespace kavo::commands
