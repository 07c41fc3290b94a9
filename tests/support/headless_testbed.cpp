// The headless runner for the integration tests: the same start-up, with the test-only network
// hook set from its own command line (--connect-to ENTRY ... --cainfo FILE) before anything
// runs, the updater's trusted key from --update-key FILE, the download's waits scaled by
// --time-scale FACTOR, a built-in setting added by --builtin-setting KEY=VALUE, and the secret
// store's wait set by --secret-store-wait-ms N. Built with the tests only; the shipped runner
// has no such switches.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "headless/runner.h"
#include "http/client.h"
#include "kavolib/config.h"
#include "services/accounts/account_limits.h"
#include "services/download/download_timings.h"
#include "update/signing_key.h"

int main(int argc, char** argv) {
  kavo::http::NetworkOverrides overrides;
  bool any = false;
  std::vector<const char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--connect-to" && i + 1 < argc) {
      overrides.connect_to.emplace_back(argv[++i]);
      any = true;
    } else if (arg == "--cainfo" && i + 1 < argc) {
      overrides.ca_file = argv[++i];
      any = true;
    } else if (arg == "--update-key" && i + 1 < argc) {
      // The throw-away minisign key the updater tests sign their builds with.
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      kavo::update::set_trusted_update_key_for_testing(text.str());
    } else if (arg == "--time-scale" && i + 1 < argc) {
      kavo::services::scale_download_timings(std::stod(argv[++i]));
    } else if (arg == "--builtin-setting" && i + 1 < argc) {
      // KEY=VALUE: a built-in setting the shipped settings do not hold (REGISTER_ACTION_URL).
      std::string_view setting = argv[++i];
      auto eq = std::min(setting.find('='), setting.size());
      std::string_view value = eq < setting.size() ? setting.substr(eq + 1) : "";
      kavolib::config::add_builtin_setting_for_testing(std::string(setting.substr(0, eq)),
                                                       std::string(value));
    } else if (arg == "--secret-store-wait-ms" && i + 1 < argc) {
      kavo::accounts::set_secret_store_wait_for_testing(
          std::chrono::milliseconds(std::stol(argv[++i])));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (any) kavo::http::set_network_overrides(overrides);
  return kavo::headless::headless_main(static_cast<int>(rest.size()), rest.data());
}
