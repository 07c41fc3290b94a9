#pragma once

// The game-folder commands: choosing a folder with the system's picker, and storing it in the
// settings file, which drops everything that described the old folder when it really changes.

#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "runtime/runtime.h"

namespace kavo::commands {

// select_game_folder: the folder the user chose in the picker, or
// "Folder selection cancelled or failed". Stores nothing.
runtime::Task<Answer> select_game_folder(Json args, CommandContext& context);

// save_game_path_to_config {path}: checks that `path` is a folder and stores it as given. When
// it names another folder than the stored one, a running download is asked to stop, the
// download map and the file cache are cleared, the byte counter goes to 0 and
// `game_path_changed` goes to the calling window with `path` as given.
runtime::Task<Answer> save_game_path_to_config(Json args, CommandContext& context);

// The form in which two folder texts are compared: the text without its trailing "/". On this
// system a backslash is an ordinary file-name character and letter case matters, so neither is
// touched. The root "/" stays "/" so that it never counts as the same as no folder at all.
std::string normalize_path(std::string_view path);

// True when there is no previous folder or the two texts name different folders.
bool paths_differ(const std::optional<std::string>& previous, std::string_view path);

}  // namespace kavo::commands
