#pragma once

// A test's own D-Bus session bus: its configuration makes the bus's socket inside a folder of
// the test, so the socket goes with that folder however the bus ends (a bus that is killed
// cannot remove it itself).

#include <filesystem>

namespace kavo::testing {

enum class BusServices {
  None,      // no service files: a name is served only by whoever asks for it
  Standard,  // the machine's session services, started when a name is first called
};

// Writes the configuration of a session bus listening in `socket_folder` to `file`.
void write_session_bus_config(const std::filesystem::path& file,
                              const std::filesystem::path& socket_folder, BusServices services);

}  // namespace kavo::testing
