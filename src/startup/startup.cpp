#include "startup/startup.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/log.h"
#include "kavolib/logger.h"
#include "platform/paths.h"
#include "platform/scheme_registration.h"
#include "state/deep_link.h"

namespace kavo::startup {

bool auto_update_value_on(std::optional<std::string_view> value) {
  constexpr std::array<std::string_view, 5> kOn = {"1", "yes", "YES", "true", "TRUE"};
  if (!value) return false;
  for (std::string_view on : kOn) {
    if (*value == on) return true;
  }
  return false;
}

bool auto_update_switch_on() {
  const char* value = std::getenv(std::string(kAutoUpdateVariable).c_str());
  if (value == nullptr) return auto_update_value_on(std::nullopt);
  return auto_update_value_on(std::string_view(value));
}

std::shared_ptr<state::GameState> create_game_state() {
  return std::make_shared<state::GameState>(state::game_status_channel().subscribe());
}

void register_url_scheme() {
  register_url_scheme(platform::executable_path());
}

void register_url_scheme(const Result<std::filesystem::path>& exe) {
  if (Status registered = platform::register_url_scheme(exe); !registered) {
    log::error(kLogTarget, "{}", registered.error());
    return;
  }
  log::info(kLogTarget, "Registered kavoquellmoor:// protocol handler");
}

void keep_deep_link_argument(int argc, const char* const* argv) {
  std::optional<std::string> link = state::find_deep_link_argument(argc, argv);
  if (!link) return;
  state::set_pending_deep_link(std::move(*link));
  log::info(kLogTarget, "Deep link received via CLI arg: kavoquellmoor://...");
}

Result<std::shared_ptr<state::GameState>> prepare_launcher(int argc, const char* const* argv) {
  load_env_file();
  if (!kavolib::register_logger()) return fail("Failed to set logger");
  std::shared_ptr<state::GameState> game_state = create_game_state();
  register_url_scheme();
  keep_deep_link_argument(argc, argv);
  return game_state;
}

}  // namespace kavo::startup
