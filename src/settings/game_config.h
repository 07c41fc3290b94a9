#pragma once

// The user's settings file: where it lies, how it comes into being, how it is read into
// `GameConfig`, and the rewrite of one key of section [game]. Every read parses the file anew;
// nothing is cached.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::settings {

struct GameConfig {
  std::filesystem::path game_path;  // empty while no folder has been chosen
  std::string lang;                 // as stored; not checked on reading
};

// Written when neither a settings file nor a template exists.
inline constexpr std::string_view DEFAULT_CONFIG_TEXT =
    "[game]\r\n"
    "lang=GER\r\n"
    "; Default path is intentionally left blank so the user can choose a game folder\r\n"
    "path=\r\n";

// A template settings file, looked for relative to the working folder, its parent and the
// executable's folder.
inline constexpr std::string_view TEMPLATE_CONFIG_PATH = "src/kavo_config.ini";

inline constexpr std::array<std::string_view, 4> VALID_LANGUAGE_CODES = {"GER", "EUR", "FRA",
                                                                         "RUS"};

// The settings file's path, after making sure the file exists (copied from a template, else
// made from DEFAULT_CONFIG_TEXT). None when it cannot be found or made; callers turn that into
// "Config file not found".
std::optional<std::filesystem::path> config_file_path();

// The whole file as UTF-8 text: "Failed to read file {path}: {error}" or
// "Invalid UTF-8: {error}".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Section [game] with the keys `path` and `lang`, or the reader's, section's or key's failure.
Result<GameConfig> parse_game_config(std::string_view text);

// The three above in a row, with the failures worded for the user.
Result<GameConfig> load_game_config();

// The settings as they stand when the file is there and reads well; none otherwise. Unlike
// `load_game_config` it never makes the file: for work that may begin before the settings are
// read for real, and must change nothing when that read never comes.
std::optional<GameConfig> peek_game_config();

// Runs between reading the file and parsing it; its failure ends the rewrite unchanged.
using SettingCheck = std::function<Status()>;

// Sets `key` of section [game] to `value` (as given) and rewrites the whole file, keeping every
// other section and key. Rewrites in this process run one at a time, and the new content
// replaces the old one whole (temporary file and rename), so a crash leaves the old file.
Status write_game_setting(std::string_view key, std::string_view value,
                          const SettingCheck& check_after_read = {});

// Whether `language`, upper-cased, is one of VALID_LANGUAGE_CODES; the failure names it as given.
Status check_language_code(std::string_view language);

}  // namespace kavo::settings
