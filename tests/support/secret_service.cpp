/*
 * Runs a private D-Bus daemon for one test and, on it, whatever serves the Secret Service's name:
 * gnome-keyring-daemon, a peer that swallows every call, or nobody. The constructor makes the home
 * folders, start_bus reads the daemon's address from its first line of output, and start launches
 * the keyring side against that address. count_entries and restart each open a short-lived
 * connection to the same address. The keyring side is always stopped before the bus. Waits for the
 * daemon's output and for the name's owner are bounded by kStartLimit.
 */
#include "support/secret_service.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/session_bus.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

// The bus name that the real daemon and the Silent peer both claim, and that count_entries calls.
constexpr const char* kSecretsName = "org.freedesktop.secrets";
// The keyring's own password: only the daemon and the test know it.
constexpr std::string_view kKeyringPassword = "keyring-of-the-test";
// A bound against a hang only (the daemon's name on the bus is awaited), stretched by the wait
// scale.
const auto kStartLimit = scaled(60s);

// Asks the child to end with SIGTERM and reaps it, polling up to 100 times at 50 ms (about 5 s)
// before SIGKILL and a blocking wait. pid is set to -1 on either path, so a second call does
// nothing. A pid of 0 or less means nothing was started.
void end_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The first line the child writes, within the start limit.
std::string read_first_line(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  // Reads until a newline has arrived, the deadline passes, or the pipe reaches end of file or
  // fails. The 100 ms poll timeout keeps the deadline checked even while the child writes nothing.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  // Whatever follows the first newline is dropped. With no newline, all that was read comes back,
  // and an empty string comes back when nothing came, which start_bus treats as failure.
  return line.substr(0, line.find('\n'));
}

// Opens a new connection of its own to the private bus, authenticating as a client and registering
// with the bus so name calls work. The caller owns it and must close and unref it. Throws with
// GLib's message when the bus cannot be reached.
GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot reach the test's bus: " + message);
  }
  return connection;
}

// Asks the bus daemon whether the name has an owner, with the default timeout. A failed call
// counts as unowned, so the start-up loop keeps polling and the restart loop stops waiting.
bool name_has_owner(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Drops every method call addressed to us, so the caller waits for an answer that never comes.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Only incoming method calls are dropped. Replies and signals pass, so the peer's own
  // RequestName reply still reaches it. Returning null from a GDBus filter drops the message, and
  // the filter releases its reference first.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

// Holds the Silent peer's connection. Destroying it closes the connection, and the bus then frees
// the name.
struct PrivateSecretService::Silent {
  GDBusConnection* connection = nullptr;
  ~Silent() {
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
};

// The XDG folders that environment() points at exist before any child starts. The runtime folder,
// where the bus socket goes, is made private to its owner. The bus starts first because start
// needs bus_address_.
PrivateSecretService::PrivateSecretService(Keyring keyring) {
  std::filesystem::create_directories(home() / ".local/share");
  std::filesystem::create_directories(home() / ".config");
  std::filesystem::create_directories(home() / "run");
  chmod((home() / "run").c_str(), 0700);
  start_bus();
  start(keyring);
}

// The keyring side ends while the bus it uses still runs. The home folder goes last, as the
// first-declared member.
PrivateSecretService::~PrivateSecretService() {
  stop_keyring();
  end_child(bus_pid_);
}

std::vector<std::pair<std::string, std::optional<std::string>>> PrivateSecretService::environment()
    const {
  return {
      {"HOME", home().string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_RUNTIME_DIR", (home() / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"DISPLAY", std::nullopt},
      {"SECRET_BACKEND", std::nullopt},
  };
}

void PrivateSecretService::start_bus() {
  // BusServices::None: no service files, so only the test's own processes can own names.
  write_session_bus_config(home() / "bus.conf", home() / "run", BusServices::None);
  // --nofork keeps the daemon as the spawned child, so bus_pid_ can end it. --print-address=1
  // writes its address as one line on standard output.
  auto bus = spawn_piped({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                          "--config-file=" + (home() / "bus.conf").string()},
                         ProgramOptions{.output = home() / "bus.log"});
  if (!bus) throw std::runtime_error(bus.error());
  bus_pid_ = bus->pid;
  close(bus->stdin_fd);
  bus_address_ = read_first_line(bus->stdout_fd);
  close(bus->stdout_fd);
  // Empty when the daemon closed its output or said nothing within kStartLimit.
  if (bus_address_.empty()) throw std::runtime_error("the test's D-Bus daemon gave no address");
}

void PrivateSecretService::start(Keyring keyring) {
  // Only the bus runs, and nobody owns the name.
  if (keyring == Keyring::None) return;
  if (keyring == Keyring::Silent) {
    silent_ = std::make_unique<Silent>();
    silent_->connection = connect_to(bus_address_);
    // The filter is in place before the name is requested, so no call sent to the name can ever be
    // answered.
    g_dbus_connection_add_filter(silent_->connection, swallow_calls, nullptr, nullptr);
    // Flags 0 ask for the name with no replace or queue options. Only a failed call throws.
    GVariant* reply = g_dbus_connection_call_sync(
        silent_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kSecretsName, 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) throw std::runtime_error("cannot own the Secret Service's name");
    g_variant_unref(reply);
    return;
  }

  // exec replaces the shell with the daemon, so keyring_pid_ is the daemon's own pid and SIGTERM
  // reaches it. Only the secrets component runs.
  std::string command = "exec gnome-keyring-daemon --foreground --components=secrets";
  // Locked leaves out --unlock, so nothing unlocks the keyring.
  if (keyring == Keyring::Unlocked) command += " --unlock";
  std::vector<std::pair<std::string, std::optional<std::string>>> env = environment();
  auto daemon =
      spawn_piped({"/bin/sh", "-c", command + " >/dev/null 2>&1"}, ProgramOptions{.env = env});
  if (!daemon) throw std::runtime_error(daemon.error());
  keyring_pid_ = daemon->pid;
  // The keyring's password goes through standard input, never the command line.
  if (keyring == Keyring::Unlocked) {
    ssize_t written = write(daemon->stdin_fd, kKeyringPassword.data(), kKeyringPassword.size());
    (void)written;
  }
  // Closing standard input ends the password input, and for Locked the daemon sees end of input at
  // once.
  close(daemon->stdin_fd);
  close(daemon->stdout_fd);

  GDBusConnection* connection = connect_to(bus_address_);
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  bool up = false;
  // up is assigned inside the condition, so after the deadline it holds the result of the last
  // check.
  while (!(up = name_has_owner(connection, kSecretsName)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (!up) throw std::runtime_error("gnome-keyring-daemon did not come up on the test's bus");
}

// Calls SearchItems with one attribute pair and adds both returned lists, the unlocked and the
// locked item paths. For example, 2 unlocked and 1 locked give 3. A new connection is made for
// each call and closed before the reply is read.
size_t PrivateSecretService::count_entries(const std::string& attribute,
                                           const std::string& value) const {
  GDBusConnection* connection = connect_to(bus_address_);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", attribute.c_str(), value.c_str());
  GError* error = nullptr;
  // Against the Silent peer this call waits out the default timeout and then throws.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot search the test's keyring: " + message);
  }
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
}

// start sets at most one of the two. Resetting silent_ closes the peer's connection, and end_child
// does nothing when no daemon ran.
void PrivateSecretService::stop_keyring() {
  silent_.reset();
  end_child(keyring_pid_);
}

// Waits, up to kStartLimit, until the bus reports no owner, so the next start does not take the
// old owner for the new daemon coming up. If the wait runs out, start goes ahead anyway.
void PrivateSecretService::restart(Keyring keyring) {
  stop_keyring();
  // The name is free once the bus has seen its owner go.
  GDBusConnection* connection = connect_to(bus_address_);
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (name_has_owner(connection, kSecretsName) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  start(keyring);
}

}  // namespace kavo::testing
