// A stand-in for a new launcher build in the updater's tests: it records how it was started
// (arguments, blocked signals, open descriptors) in the file named by KAVO_UPDATE_MARKER, which
// the environment carries across the restart, and exits.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* marker = std::getenv("KAVO_UPDATE_MARKER");
  if (marker == nullptr) return 2;

  std::string blocked = "unknown";
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
    }
  }

  // Descriptors beyond the standard three, except the one that lists them.
  std::string fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string name = entry.path().filename().string();
    if (name == "0" || name == "1" || name == "2") continue;
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    fds += name + ":" + target + " ";
  }

  std::ostringstream out;
  out << "started\nargc=" << argc << "\nargv0=" << argv[0] << "\nsigblk=" << blocked
      << "\nfds=" << fds << "\n";
  std::ofstream(marker) << out.str();
  return 0;
}
