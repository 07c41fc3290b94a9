// kavo-launcher-headless: the launcher's commands without a window, for scripts and tests.

#include "headless/runner.h"

int main(int argc, char** argv) {
  return kavo::headless::headless_main(argc, argv);
}
