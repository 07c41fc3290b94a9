#pragma once

// Makes "kavoquellmoor://" links open the launcher, for the current user: a desktop entry
// "kavoquellmoor-launcher.desktop" in the user's applications folder that runs the executable
// with the link, and the handler line for x-scheme-handler/kavoquellmoor in the user's
// mimeapps.list. Both files are rewritten at every start, so moving the executable and starting
// it once re-points the scheme.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavo::platform {

inline constexpr std::string_view kSchemeDesktopFile = "kavoquellmoor-launcher.desktop";
inline constexpr std::string_view kSchemeHandlerLine =
    "x-scheme-handler/kavoquellmoor=kavoquellmoor-launcher.desktop";

// The failure texts of the three steps; each is followed by the reason.
inline constexpr std::string_view kExePathFailed =
    "Failed to get current exe path for deep link registration: ";
inline constexpr std::string_view kDesktopEntryFailed =
    "Failed to create registry key for deep link: ";
inline constexpr std::string_view kHandlerListFailed = "Failed to create command registry key: ";

struct SchemeFiles {
  std::filesystem::path desktop_entry;  // <data home>/applications/kavoquellmoor-launcher.desktop
  std::filesystem::path mimeapps_list;  // <config home>/mimeapps.list
};

// The Exec= value that runs `exe` with the link: the path in double quotes with '"', '`', '$'
// and '\' escaped by a backslash, then every '\' doubled for the desktop-entry string rules and
// '%' doubled for the field-code rules, then " %u". `exe` must be UTF-8 without control
// characters (check_exe_path).
std::string desktop_exec_value(std::string_view exe);

// The whole desktop entry for `exe`.
std::string scheme_desktop_entry(std::string_view exe);

// `mimeapps` (the file's bytes, possibly empty) with the handler line in [Default Applications]:
// the first existing line for the scheme in such a section is replaced where it stands (later
// ones are dropped, they would override it); otherwise the line goes after the last line of the
// first such section; a missing section is added at the end. Every other line is kept as it is,
// and the text ends with a line break.
std::string with_scheme_handler(std::string_view mimeapps);

// The path as text for a desktop entry, or why it cannot be one: a desktop entry is UTF-8 text
// of single lines, so a path that is not valid UTF-8 or holds a control character cannot be
// written without pointing somewhere else.
Result<std::string> check_exe_path(const std::filesystem::path& exe);

// Writes the desktop entry, then the handler line. On failure nothing further is written and
// the error is the whole line to log: kExePathFailed (no usable executable path; `exe` holds
// its error), kDesktopEntryFailed (the applications folder or the entry cannot be written) or
// kHandlerListFailed (mimeapps.list cannot be read or written; it is left as it was), each
// followed by the reason.
Status register_url_scheme(const Result<std::filesystem::path>& exe);

// Where the two files go: $XDG_DATA_HOME and $XDG_CONFIG_HOME when absolute, else the home
// folder's ~/.local/share and ~/.config. A part is empty when no home folder can be found.
SchemeFiles scheme_files();

}  // namespace kavo::platform
