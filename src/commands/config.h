#pragma once

// The settings-file commands, answered inline on the window's thread.

#include "commands/context.h"

namespace kavo::commands {

Answer get_language_from_config(const Json& args, CommandContext& context);
Answer save_language_to_config(const Json& args, CommandContext& context);
Answer get_game_path_from_config(const Json& args, CommandContext& context);

}  // namespace kavo::commands
