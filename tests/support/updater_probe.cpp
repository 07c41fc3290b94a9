// Runs the manifest updater in a process of its own for the updater's tests: a successful
// install replaces this process with the new build. The test network hook and the trusted
// test key come from the command line:
//   kavo-updater-probe [--connect-to ENTRY]... --cainfo FILE --update-key FILE
//                      --mode silent|dialog-yes
// It prints one JSON line with the outcome and exits 0 when nothing was installed.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/client.h"
#include "update/signing_key.h"
#include "update/updater.h"

namespace {

void print(const kavo::Json& line) {
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  kavo::http::NetworkOverrides overrides;
  std::string mode = "silent";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--connect-to") {
      overrides.connect_to.emplace_back(argv[i + 1]);
    } else if (arg == "--cainfo") {
      overrides.ca_file = argv[i + 1];
    } else if (arg == "--update-key") {
      std::ifstream file(argv[i + 1]);
      std::stringstream text;
      text << file.rdbuf();
      kavo::update::set_trusted_update_key_for_testing(text.str());
    } else if (arg == "--mode") {
      mode = argv[i + 1];
    }
  }
  kavo::http::set_network_overrides(overrides);

  if (mode == "dialog-yes") {
    auto answer =
        kavo::update::check_with_dialog([](std::string_view, std::string_view) { return true; });
    print(answer ? kavo::Json{{"answer", *answer}} : kavo::Json{{"error", answer.error()}});
    return 0;
  }
  // The silent start-up update: check, then install what is newer.
  auto update = kavo::update::check_for_update();
  if (!update) {
    print({{"error", "Failed to check updates: " + update.error()}});
  } else if (!*update) {
    print({{"answer", nullptr}});
  } else if (auto installed = kavo::update::download_and_install(**update); !installed) {
    print({{"error", "Updater failed: " + installed.error()}});
  }
  return 0;
}
