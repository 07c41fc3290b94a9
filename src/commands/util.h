#pragma once

// Commands of the launcher shell itself: debug switch, deep link, file logging, and the
// portal services (news feed, player count, file-server reachability).

#include "commands/context.h"
#include "runtime/runtime.h"

namespace kavo::commands {

Answer is_debug(const Json& args, CommandContext& context);
Answer get_pending_deep_link(const Json& args, CommandContext& context);
Answer set_logging(const Json& args, CommandContext& context);

runtime::Task<Answer> check_server_connection(Json args, CommandContext& context);
runtime::Task<Answer> fetch_news_feed(Json args, CommandContext& context);
runtime::Task<Answer> fetch_player_count(Json args, CommandContext& context);

}  // namespace kavo::commands
