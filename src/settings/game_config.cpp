/*
 * Finds, creates, reads, parses and rewrites the per-user INI settings file that holds the game's
 * path and language. config_file_path locates the file under the roaming app data folder and, when
 * it is absent, creates it from a template or the built-in text. load_game_config and
 * peek_game_config read and parse it into a GameConfig: the first reports errors, the second stays
 * silent and never creates anything. write_game_setting holds g_file_mutex across its whole read,
 * change and replace. check_language_code compares a code, case-insensitively, with
 * VALID_LANGUAGE_CODES.
 */
#include "settings/game_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/ini.h"

namespace kavo::settings {
namespace {

// Both parsing and writing use this section. load_game_config matches the literal "Section
// [game]", so renaming the section without updating that text makes the raw parse error pass
// through.
constexpr std::string_view kGameSection = "game";

// Serialises every change of the settings file in this process (its creation and the rewrites),
// so two read-modify-write rounds never interleave and a creation never replaces a rewrite.
std::mutex g_file_mutex;

// No existence check happens here, so each caller decides whether a missing file gets created.
std::optional<std::filesystem::path> settings_path() {
  std::optional<std::filesystem::path> roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
}

// Errors such as a denied permission are swallowed into false, so a path that cannot be examined
// counts as missing.
bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The first place holding a template: the working folder, its parent, the executable's folder.
std::optional<std::filesystem::path> find_template() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // A failed current_path skips both working-folder candidates and still tries the executable's
  // folder.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / TEMPLATE_CONFIG_PATH);
    // A root folder is its own parent, and this test keeps it from being listed twice.
    if (cwd.has_parent_path() && cwd.parent_path() != cwd)
      candidates.push_back(cwd.parent_path() / TEMPLATE_CONFIG_PATH);
  }
  if (auto exe_dir = platform::executable_dir())
    candidates.push_back(*exe_dir / TEMPLATE_CONFIG_PATH);

  // Any entry counts, a folder included; ensure_file falls back when it cannot be read.
  for (const std::filesystem::path& candidate : candidates) {
    if (something_at(candidate)) return candidate;
  }
  return std::nullopt;
}

// Makes the settings file when it is missing. The caller holds g_file_mutex.
std::optional<std::filesystem::path> ensure_file(const std::filesystem::path& path) {
  // Checked again under the lock, because config_file_path's unlocked check may race another
  // creator.
  if (something_at(path)) return path;
  std::optional<std::filesystem::path> source = find_template();

  std::error_code ec;
  // Folders that already exist raise no error; only a failure to make them gives none.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::nullopt;

  if (source) {
    // A template that cannot be read (a folder, say) falls back to the built-in text.
    if (auto bytes = platform::read_file_bytes(*source);
        bytes && platform::replace_file(path, *bytes))
      return path;
  }
  // Reached when there is no template, or when reading it or writing its copy failed.
  if (!platform::replace_file(path, DEFAULT_CONFIG_TEXT)) return std::nullopt;
  return path;
}

// Refuses invalid UTF-8 before anything is parsed or written, with the write path's own error
// prefix.
Result<std::string> read_for_rewrite(const std::filesystem::path& path) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail("Failed to read config: " + bytes.error());
  if (auto invalid = text::utf8_error(*bytes)) return fail("Failed to read config: " + *invalid);
  return bytes;
}

}  // namespace

// Skips the lock when the file already exists; only the creation is serialised.
std::optional<std::filesystem::path> config_file_path() {
  std::optional<std::filesystem::path> path = settings_path();
  if (!path) return std::nullopt;
  if (something_at(*path)) return path;
  std::lock_guard lock(g_file_mutex);
  return ensure_file(*path);
}

// Both errors give the caller a full message; load_game_config adds its own prefix on top.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail(fmt::format("Failed to read file {}: {}", path.string(), bytes.error()));
  if (auto invalid = text::utf8_error(*bytes)) return fail("Invalid UTF-8: " + *invalid);
  return bytes;
}

// Checks the section first, then path, then lang, and fails on the first one missing;
// load_game_config maps these exact texts.
Result<GameConfig> parse_game_config(std::string_view text) {
  auto document = parse_ini(text);
  if (!document) return fail("Failed to parse config: " + document.error());
  const IniSection* game = find_section(*document, kGameSection);
  if (game == nullptr) return fail(fmt::format("Section [{}] not found in config", kGameSection));
  const std::string* path = find_value(*game, "path");
  if (path == nullptr)
    return fail(fmt::format("Key '{}' not found in [{}] section", "path", kGameSection));
  const std::string* lang = find_value(*game, "lang");
  if (lang == nullptr)
    return fail(fmt::format("Key '{}' not found in [{}] section", "lang", kGameSection));
  return GameConfig{std::filesystem::path(*path), *lang};
}

// The three lookup failures are turned into shorter texts by substring match; any other error,
// such as a parse_ini failure, is returned unchanged.
Result<GameConfig> load_game_config() {
  std::optional<std::filesystem::path> path = config_file_path();
  if (!path) return fail("Config file not found");
  auto text = read_text_file(*path);
  if (!text) return fail("Failed to read config: " + text.error());
  auto config = parse_game_config(*text);
  if (config) return config;

  const std::string& error = config.error();
  if (error.contains("Section [game]")) return fail("Game section not found in config");
  if (error.contains("Key 'path'")) return fail("Game path not found in config");
  if (error.contains("Key 'lang'")) return fail("Game language not found in config");
  return config;
}

// A missing roaming folder, an absent file, a read error, invalid UTF-8 and a parse failure all
// give none, without saying which.
std::optional<GameConfig> peek_game_config() {
  std::optional<std::filesystem::path> path = settings_path();
  if (!path) return std::nullopt;
  auto bytes = platform::read_file_if_present(*path);
  if (!bytes || !*bytes || text::utf8_error(**bytes)) return std::nullopt;
  auto config = parse_game_config(**bytes);
  if (!config) return std::nullopt;
  return std::move(*config);
}

// The non-recursive mutex stays held while check_after_read runs, so that callback must not call
// config_file_path or write_game_setting.
Status write_game_setting(std::string_view key, std::string_view value,
                          const SettingCheck& check_after_read) {
  std::lock_guard lock(g_file_mutex);
  std::optional<std::filesystem::path> path = settings_path();
  if (path) path = ensure_file(*path);
  if (!path) return fail("Config file not found");

  auto content = read_for_rewrite(*path);
  if (!content) return fail(content.error());
  // Runs after the read and before the parse; if it fails, its status is returned and the file
  // stays untouched.
  if (check_after_read) {
    if (auto checked = check_after_read(); !checked) return checked;
  }
  auto document = parse_ini(*content);
  if (!document) return fail("Failed to parse config: " + document.error());

  set_value(*document, kGameSection, key, std::string(value));
  auto written = write_ini(*document);
  if (!written) return fail("Failed to write config: " + written.error());
  // A value with invalid UTF-8 bytes is refused here, before the file is replaced.
  if (auto invalid = text::utf8_error(*written))
    return fail("Invalid UTF-8 in config: " + *invalid);

  if (auto replaced = platform::replace_file(*path, *written); !replaced)
    return fail("Failed to write config: " + replaced.error());
  return {};
}

// The error echoes the code exactly as given, not uppercased, and lists every valid code quoted
// and comma-separated.
Status check_language_code(std::string_view language) {
  std::string upper = text::to_upper(language);
  if (std::ranges::find(VALID_LANGUAGE_CODES, upper) != VALID_LANGUAGE_CODES.end()) return {};

  std::string list;
  for (std::string_view code : VALID_LANGUAGE_CODES) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", code);
  }
  return fail(fmt::format("Invalid language code '{}'. Valid codes: [{}]", language, list));
}

}  // namespace kavo::settings
