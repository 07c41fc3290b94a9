#pragma once

// Where the launcher's own files live on this system.

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace kavo::platform {

// The running executable's path (links resolved); the system's text on failure.
Result<std::filesystem::path> executable_path();

// The folder of the running executable (the path itself when it has no parent).
Result<std::filesystem::path> executable_dir();

// The user's home folder: $HOME when it is absolute, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

// The user's data folder: $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home_dir();

// The user's roaming application-data folder: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config. None when no home folder can be found.
std::optional<std::filesystem::path> roaming_app_data_dir();

}  // namespace kavo::platform
