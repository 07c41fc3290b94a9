#pragma once

// A private Secret Service for the tests: a D-Bus session bus of its own (no service files, so
// nothing is started behind the test's back) and gnome-keyring-daemon on it, over a throw-away
// home folder. Nothing of the machine's own session or keyrings is touched. The launcher under
// test reaches it through the environment the fixture hands out.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kavo::testing {

class PrivateSecretService {
 public:
  enum class Keyring {
    Unlocked,  // the login keyring, unlocked with a password of the test's own
    Locked,    // the daemon runs, but nothing unlocks the keyring (and no prompt can be shown)
    None,      // only the bus: nobody owns the Secret Service's name
    Silent,    // a peer owns the name and never answers a call
  };

  explicit PrivateSecretService(Keyring keyring = Keyring::Unlocked);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Stops what serves the name now and serves it as `keyring` says; the bus and the home
  // folder (with the keyring's files) stay.
  void restart(Keyring keyring);

  // How many entries of the Secret Service carry this attribute value (locked ones too).
  size_t count_entries(const std::string& attribute, const std::string& value) const;

  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& bus_address() const { return bus_address_; }
  // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS for a
  // process that should use this service, and no DISPLAY (so no other bus is found).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const;

 private:
  void start_bus();
  void start(Keyring keyring);
  void stop_keyring();

  TempDir home_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  struct Silent;
  std::unique_ptr<Silent> silent_;
};

}  // namespace kavo::testing
