#pragma once

// The account commands: sign-in, registration, token exchange, sign-out, the hand-over of the
// signed-in account, and (our own additions to the page's commands) the saved passwords of
// password accounts in the desktop's protected store.

#include <string_view>

#include "commands/context.h"
#include "core/log_targets.h"
#include "runtime/runtime.h"

namespace kavo::commands {

// The log target of the account commands; the process logger does not write it.
inline constexpr std::string_view kAuthLogTarget = log::targets::kAuth;

runtime::Task<Answer> login(Json args, CommandContext& context);
runtime::Task<Answer> register_new_account(Json args, CommandContext& context);
runtime::Task<Answer> exchange_oauth_token(Json args, CommandContext& context);
runtime::Task<Answer> handle_logout(Json args, CommandContext& context);
Answer set_auth_info(const Json& args, CommandContext& context);
Answer has_auth_session(const Json& args, CommandContext& context);

// {userNo, userName, password} -> null.
runtime::Task<Answer> store_saved_credentials(Json args, CommandContext& context);
// {userNo} -> {"u": user name, "p": password}, or null when nothing is saved.
runtime::Task<Answer> read_saved_credentials(Json args, CommandContext& context);
// {userNo} -> null, also when nothing was saved.
runtime::Task<Answer> delete_saved_credentials(Json args, CommandContext& context);

}  // namespace kavo::commands
