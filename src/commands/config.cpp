#include "commands/config.h"

namespace kavo::commands {

Answer get_language_from_config(const Json&, CommandContext&) {
  return fail("not built yet");
}
Answer save_language_to_config(const Json&, CommandContext&) {
  return fail("not built yet");
}
Answer get_game_path_from_config(const Json&, CommandContext&) {
  return fail("not built yet");
}

}  // namespace kavo::commands
