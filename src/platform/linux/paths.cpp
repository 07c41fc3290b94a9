#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kavo::platform {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

Result<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->has_parent_path() ? exe->parent_path() : *exe;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".config";
  // No usable HOME: ask the user database, as the XDG rules allow.
  if (const passwd* pw = getpwuid(getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir) / ".config";
  return std::nullopt;
}

}  // namespace kavo::platform
