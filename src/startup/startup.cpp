#include "startup/startup.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/log.h"
#include "kavolib/logger.h"
#include "platform/engine_env.h"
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

std::optional<std::string> take_deep_link_arguments(int argc, char* const* argv) {
  std::optional<std::string> link = state::find_deep_link_argument(argc, argv);
  const size_t scheme = state::kDeepLinkPrefix.size();
  for (int i = 1; i < argc; ++i) {
    if (!state::names_deep_link_scheme(argv[i])) continue;
    explicit_bzero(argv[i] + scheme, std::strlen(argv[i]) - scheme);
  }
  return link;
}

void keep_deep_link(std::optional<std::string> link) {
  if (!link) return;
  state::set_pending_deep_link(std::move(*link));
  log::info(kLogTarget, "Deep link received via CLI arg: kavoquellmoor://...");
}

Result<std::shared_ptr<state::GameState>> prepare_launcher(std::optional<std::string> deep_link) {
  load_env_file();
  // The window's JavaScript runs without JavaScriptCore's optimising compilers (its
  // interpreter and first JIT stay): the page's scripts are small and run briefly for each
  // event, and the compilers' code and memory cost the window 3.4 MiB at rest for no measurable
  // gain in CPU, even with progress events flooded (bench/run_page.sh). A value from the
  // environment or the .env file wins.
  platform::set_engine_variable("JSC_useDFGJIT", "0");
  // The engine's processes give freed memory at the top of their heaps back at once. With
  // glibc's own adaptive threshold the web process kept about 10 MiB of freed heap for good
  // after start-up; the fixed one costs no measurable CPU at the native progress rate.
  platform::set_engine_variable("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=131072");
  if (!kavolib::register_logger()) return fail("Failed to set logger");
  std::shared_ptr<state::GameState> game_state = create_game_state();
  register_url_scheme();
  keep_deep_link(std::move(deep_link));
  return game_state;
}

}  // namespace kavo::startup
