/*
 * Under KAVO_TESTING, consumes test-only options from argv. Each option takes the next argument as
 * its value and is applied to the network, update key, timings, settings or secret store. The
 * program path and every other argument come back in order. An option that is the last argument
 * has no value and is kept among the returned arguments. Network overrides are gathered across all
 * options and set once, and a start-up hold waits only after every option is applied.
 */
#include "startup/test_switches.h"

#ifdef KAVO_TESTING

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "http/client.h"
#include "kavolib/config.h"
#include "services/accounts/account_limits.h"
#include "services/download/download_timings.h"
#include "update/signing_key.h"

namespace kavo::startup {

std::vector<char*> apply_test_switches(int argc, char** argv) {
  http::NetworkOverrides overrides;
  bool override_network = false;
  const char* hold = nullptr;
  std::vector<char*> rest;
  if (argc > 0) rest.push_back(argv[0]);
  // Example: "prog --cainfo ca.pem x" returns {"prog", "x"}, while "prog --cainfo" returns
  // {"prog", "--cainfo"}.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--connect-to" && has_value) {
      // --connect-to may be repeated; each use adds one entry.
      overrides.connect_to.emplace_back(argv[++i]);
      override_network = true;
    } else if (arg == "--cainfo" && has_value) {
      overrides.ca_file = argv[++i];
      override_network = true;
    } else if (arg == "--update-key" && has_value) {
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      update::set_trusted_update_key_for_testing(text.str());
    } else if (arg == "--time-scale" && has_value) {
      // strtod reads a text that is not a number as 0.
      services::scale_download_timings(std::strtod(argv[++i], nullptr));
    } else if (arg == "--builtin-setting" && has_value) {
      // KEY=VALUE: a built-in setting the shipped settings do not hold (REGISTER_ACTION_URL).
      std::string_view setting = argv[++i];
      // min maps npos to the size. "A=b=c" gives key "A" and value "b=c"; "A" gives key "A" and an
      // empty value.
      auto eq = std::min(setting.find('='), setting.size());
      std::string_view value = eq < setting.size() ? setting.substr(eq + 1) : "";
      kavolib::config::add_builtin_setting_for_testing(std::string(setting.substr(0, eq)),
                                                       std::string(value));
    } else if (arg == "--secret-store-wait-ms" && has_value) {
      accounts::set_secret_store_wait_for_testing(
          std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10)));
    } else if (arg == "--hold-start-up" && has_value) {
      hold = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (override_network) http::set_network_overrides(overrides);
  // The wait comes after the network overrides are set, so the process is looked at with every
  // option already in force.
  if (hold != nullptr) {
    // Opening a FIFO to read waits for its writer, and reading it for the writer's close: the
    // test looks at the process in between.
    std::ifstream fifo(hold);
    fifo.ignore(std::numeric_limits<std::streamsize>::max());
  }
  return rest;
}

}  // namespace kavo::startup

#endif
