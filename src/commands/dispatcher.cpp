/*
 * Routes each page command by its exact name to a body in one of two constant tables, searching
 * the page's 30 commands before the launcher's own additions. An inline command runs on the
 * calling thread and settles the reply before dispatch_command returns. A task command is spawned
 * detached on the worker pool through run_task, which turns any thrown exception into a failure
 * answer. Either way the reply is settled once, and a spawned task keeps only a reference to the
 * context.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <span>

#include "commands/auth.h"
#include "commands/config.h"
#include "commands/download.h"
#include "commands/game.h"
#include "commands/game_folder.h"
#include "commands/hash.h"
#include "commands/update.h"
#include "commands/util.h"
#include "runtime/runtime.h"

namespace kavo::commands {
namespace {

using InlineBody = Answer (*)(const Json& args, CommandContext& context);
using TaskBody = runtime::Task<Answer> (*)(Json args, CommandContext& context);

// Only one of the two bodies is set, and `task` says which one dispatch_command calls; building
// entries only through inline_cmd and task_cmd keeps the flag and the body in step.
struct Command {
  std::string_view name;
  InlineBody inline_body = nullptr;
  TaskBody task_body = nullptr;
  bool task = false;
};

constexpr Command inline_cmd(std::string_view name, InlineBody body) {
  return Command{name, body, nullptr, false};
}
constexpr Command task_cmd(std::string_view name, TaskBody body) {
  return Command{name, nullptr, body, true};
}

// The 30 commands the page can call.
constexpr std::array kCommands = {
    task_cmd("login", login),
    task_cmd("register_new_account", register_new_account),
    task_cmd("exchange_oauth_token", exchange_oauth_token),
    task_cmd("handle_logout", handle_logout),
    inline_cmd("set_auth_info", set_auth_info),
    inline_cmd("has_auth_session", has_auth_session),
    task_cmd("handle_launch_game", handle_launch_game),
    task_cmd("get_game_status", get_game_status),
    task_cmd("get_running_game_count", get_running_game_count),
    task_cmd("reset_launch_state", reset_launch_state),
    task_cmd("get_files_to_update", get_files_to_update),
    task_cmd("check_update_required", check_update_required),
    task_cmd("clear_cache", clear_cache),
    task_cmd("download_all_files", download_all_files),
    inline_cmd("cancel_downloads", cancel_downloads),
    inline_cmd("get_downloaded_bytes", get_downloaded_bytes),
    inline_cmd("reset_download_state", reset_download_state),
    task_cmd("generate_hash_file", generate_hash_file),
    inline_cmd("is_debug", is_debug),
    inline_cmd("set_logging", set_logging),
    inline_cmd("get_pending_deep_link", get_pending_deep_link),
    inline_cmd("get_language_from_config", get_language_from_config),
    inline_cmd("save_language_to_config", save_language_to_config),
    inline_cmd("get_game_path_from_config", get_game_path_from_config),
    task_cmd("save_game_path_to_config", save_game_path_to_config),
    task_cmd("select_game_folder", select_game_folder),
    task_cmd("check_server_connection", check_server_connection),
    task_cmd("fetch_news_feed", fetch_news_feed),
    task_cmd("fetch_player_count", fetch_player_count),
    task_cmd("update_launcher", update_launcher),
};
// Adding or removing a page command breaks the build here until the count, which is_wired's
// description also states, is changed to match.
static_assert(kCommands.size() == 30);

// Our own additions to the page's commands: the saved passwords of password accounts in the
// desktop's protected store (the store can wait on D-Bus, so they run as tasks).
constexpr std::array kOwnCommands = {
    task_cmd("store_saved_credentials", store_saved_credentials),
    task_cmd("read_saved_credentials", read_saved_credentials),
    task_cmd("delete_saved_credentials", delete_saved_credentials),
};

// A linear scan in table order in which the first exact match wins, so if a name appeared twice
// the later entry could never be reached.
const Command* find_in(std::span<const Command> table, std::string_view name) {
  for (const Command& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The page's table is searched first, so an own command given the name of a page command would be
// shadowed by the page command.
const Command* find_command(std::string_view name) {
  if (const Command* command = find_in(kCommands, name)) return command;
  return find_in(kOwnCommands, name);
}

// For example, name "login" and what "timeout" give "command login failed: timeout".
std::string escaped_failure(std::string_view name, std::string_view what) {
  return fmt::format("command {} failed: {}", name, what);
}

// The name is taken as an owned string and the arguments by value because the coroutine outlives
// the caller's string_view and const reference. The context alone stays a reference.
runtime::Task<void> run_task(TaskBody body, std::string name, Json args, CommandContext& context,
                             Reply reply) {
  // Nothing may escape a task: an exception would end the process.
  Answer answer = fail("");
  // The empty failure only gives `answer` a value before the try; the body's result or one of the
  // two catch branches always replaces it.
  try {
    answer = co_await body(std::move(args), context);
  } catch (const std::exception& e) {
    answer = fail(escaped_failure(name, e.what()));
  } catch (...) {
    answer = fail(escaped_failure(name, "unknown error"));
  }
  // Settling after the try, and not inside it, means the reply is settled once whichever branch
  // ran.
  reply.settle(std::move(answer));
}

}  // namespace

bool is_wired(std::string_view name) {
  return find_command(name) != nullptr;
}

void dispatch_command(std::string_view name, const Json& args, CommandContext& context,
                      Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply.settle(fail(fmt::format("command {} not found", name)));
    return;
  }
  // An inline body's answer, or the text of a std::exception it throws, settles the reply on this
  // thread before returning.
  if (!command->task) {
    try {
      reply.settle(command->inline_body(args, context));
    } catch (const std::exception& e) {
      reply.settle(fail(escaped_failure(name, e.what())));
    }
    return;
  }
  // Detached: dispatch_command returns at once. The moved reply travels inside the coroutine and
  // is settled later on a worker thread.
  asio::co_spawn(runtime::workers(),
                 run_task(command->task_body, std::string(name), args, context, std::move(reply)),
                 asio::detached);
}

}  // namespace kavo::commands
