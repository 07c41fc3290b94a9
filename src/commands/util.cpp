/*
 * The three inline commands answer at once on the calling thread. The three portal commands hand a
 * blocking service call to the blocking pool, so no worker waits on the network, and answer its
 * value or its error text.
 */
#include "commands/util.h"

#include "commands/auth.h"
#include "commands/context.h"
#include "core/log.h"
#include "kavolib/logger.h"
#include "services/portal/portal_service.h"
#include "state/deep_link.h"

namespace kavo::commands {
// Always false, whatever the arguments.
Answer is_debug(const Json&, CommandContext&) {
  return Json(false);
}

Answer get_pending_deep_link(const Json&, CommandContext&) {
  // The log line is written only when a link was present; no link answers null.
  std::optional<std::string> link = state::take_pending_deep_link();
  if (!link) return Json(nullptr);
  log::info(kAuthLogTarget, "Deep link consumed by frontend");
  return Json(std::move(*link));
}

Answer set_logging(const Json& args, CommandContext&) {
  auto enabled = Args("set_logging", args).boolean("enabled");
  if (!enabled) return fail(enabled.error());
  // A failure to switch file logging is answered with its own text rather than ignored.
  if (auto switched = kavolib::set_file_logging(*enabled); !switched) return fail(switched.error());
  return Json(nullptr);
}

runtime::Task<Answer> check_server_connection(Json, CommandContext&) {
  // The service function is passed to the pool directly; its error becomes a failure answer and
  // its boolean is answered as it is.
  Result<bool> reachable = co_await runtime::on_blocking_pool(portal::check_server_connection);
  if (!reachable) co_return fail(reachable.error());
  co_return Json(*reachable);
}

runtime::Task<Answer> fetch_news_feed(Json, CommandContext&) {
  Result<std::string> feed = co_await runtime::on_blocking_pool(portal::fetch_news_feed);
  if (!feed) co_return fail(feed.error());
  co_return Json(std::move(*feed));
}

runtime::Task<Answer> fetch_player_count(Json, CommandContext&) {
  // The count is answered as the text the service returned, not as a number.
  Result<std::string> count = co_await runtime::on_blocking_pool(portal::fetch_player_count);
  if (!count) co_return fail(count.error());
  co_return Json(std::move(*count));
}

}  // namespace kavo::commands
