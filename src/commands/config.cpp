#include "commands/config.h"

#include "commands/context.h"
#include "core/log.h"
#include "core/log_targets.h"
#include "settings/game_config.h"

namespace kavo::commands {
namespace {

constexpr std::string_view kConfigTarget = log::targets::kConfig;

}  // namespace

Answer get_language_from_config(const Json&, CommandContext&) {
  log::info(kConfigTarget, "Attempting to read language from config file");
  auto config = settings::load_game_config();
  if (!config) return fail(config.error());
  log::info(kConfigTarget, "Language read from config: {}", config->lang);
  return Json(std::move(config->lang));
}

Answer save_language_to_config(const Json& args, CommandContext&) {
  auto language = Args("save_language_to_config", args).text("language");
  if (!language) return fail(language.error());
  log::info(kConfigTarget, "Attempting to save language {} to config file", *language);
  // The code is checked only once the file has been read, so a broken settings file is
  // reported as such whatever the code.
  auto saved = settings::write_game_setting(
      "lang", *language, [&] { return settings::check_language_code(*language); });
  if (!saved) return fail(saved.error());
  log::info(kConfigTarget, "Language successfully saved to config");
  return Json(nullptr);
}

Answer get_game_path_from_config(const Json&, CommandContext&) {
  // Reads on its own rather than through load_game_config: the page is shown the reader's own
  // failure texts here.
  std::optional<std::filesystem::path> path = settings::config_file_path();
  if (!path) return fail("Config file not found");
  auto text = settings::read_text_file(*path);
  if (!text) return fail("Failed to read config: " + text.error());
  auto config = settings::parse_game_config(*text);
  if (!config) return fail(config.error());
  return Json(config->game_path.string());
}

}  // namespace kavo::commands
