#pragma once

// File access of the page through the shell (`__KAVO__.fs`), limited to two folders that the
// page names by placeholder:
//
//   $APP/...       the application's data folder: $XDG_CONFIG_HOME/brightfold-quellmoor (else
//                  ~/.config/brightfold-quellmoor), the Linux side of the roaming application
//                  data folder; readable and writable, created (0700) on the first write.
//   $RESOURCE/...  the application's resource folder: "resources" beside the executable;
//                  read only, so a page can never place a program next to the launcher.
//
// Anything else is refused before a file is touched: absolute paths, other placeholders,
// "..", "." and empty components, backslashes and NUL. Every open goes through the
// beneath-a-folder layer (platform/beneath.h), so a link that leads out of the folder is
// refused, also when it is swapped in meanwhile. Reads and writes are bounded by ShellLimits.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell_calls/shell_limits.h"

namespace kavo::shell_calls {

inline constexpr std::string_view kReadTextFile = "fs.readTextFile";
inline constexpr std::string_view kWriteTextFile = "fs.writeTextFile";

struct ShellFolders {
  std::filesystem::path app;
  std::filesystem::path resource;
};

// The two folders on this system. Fails when there is no home folder or no executable path.
Result<ShellFolders> shell_folders();

enum class ShellFolder { App, Resource };

struct ShellPath {
  ShellFolder folder = ShellFolder::App;
  std::vector<std::string> components;  // plain names, at least one
};

// Reads "$APP/a/b.txt" or "$RESOURCE/a.txt". Fails with a "Path not allowed: ..." text.
Result<ShellPath> parse_shell_path(std::string_view path, const ShellLimits& limits = {});

// {"path"} -> the file's text. A file that is not UTF-8, or larger than the bound, fails.
Result<Json> shell_read_text_file(const Json& args, const ShellFolders& folders,
                                  const ShellLimits& limits = {});

// {"path", "contents"} -> null. Under $APP only; missing folders on the way are created.
Result<Json> shell_write_text_file(const Json& args, const ShellFolders& folders,
                                   const ShellLimits& limits = {});

}  // namespace kavo::shell_calls
