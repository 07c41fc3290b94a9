#pragma once

// Test builds only: command-line switches that point a test build of the launcher or of the
// headless runner at the local test services. Shipped builds have none of this.
//
//   --connect-to HOST:PORT:ADDR:PORT   (repeatable) where a service host's connections go
//   --cainfo FILE                      the only CA trusted for HTTPS
//   --update-key FILE                  the minisign public key trusted for launcher builds
//   --time-scale FACTOR                the game-file download's waits (back-off, verification
//                                      waits, progress tick) multiplied by FACTOR; its limits
//                                      for silence (connect, read gap, stall) stay as shipped
//   --builtin-setting KEY=VALUE        a built-in setting the shipped settings do not hold
//   --secret-store-wait-ms N           how long a call to the secret store may take
//   --hold-start-up FIFO               start-up stops here, after the switches are read, until
//                                      the test has opened FIFO for writing and closed it

#ifdef KAVO_TESTING

#include <vector>

namespace kavo::startup {

// Applies the switches it finds and answers the other arguments, the program path first.
std::vector<char*> apply_test_switches(int argc, char** argv);

}  // namespace kavo::startup

#endif
