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

namespace {

// An XDG base folder: the variable when it holds an absolute path (the XDG rules ignore a
// relative one), else the fallback below the home folder.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home);
  // No usable HOME: ask the user database, as the XDG rules allow.
  if (const passwd* pw = getpwuid(getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

}  // namespace kavo::platform
