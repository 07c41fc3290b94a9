// The headless runner for the integration tests: the same start-up, with the test switches
// (startup/test_switches.h: the network hook, the updater's trusted key, the download's time
// scale, added built-in settings, the secret store's wait) applied from its own command line
// before anything runs. Built with the tests only;
// the shipped runner has no such switches.

#include <vector>

#include "headless/runner.h"
#include "startup/test_switches.h"

int main(int argc, char** argv) {
  std::vector<char*> rest = kavo::startup::apply_test_switches(argc, argv);
  return kavo::headless::headless_main(static_cast<int>(rest.size()), rest.data());
}
