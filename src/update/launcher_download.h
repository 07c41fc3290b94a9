#pragma once

// update_launcher: a launcher build from a trusted address, signature-checked, put in place of
// the running executable, which then restarts as the new build.

#include <array>
#include <string_view>

#include "core/result.h"
#include "update/package.h"

namespace kavo::update {

// The update file, in the executable's folder.
inline constexpr std::string_view kUpdateFileName = "launcher_update.exe";

inline constexpr std::array<char, 8> SHELL_METACHARACTERS = {'&', '|', '>', '<',
                                                             '^', '`', '$', ';'};

inline constexpr std::string_view kUnsafePath =
    "Unsafe path detected: paths must not contain shell metacharacters";

// True when `text` holds at least one of SHELL_METACHARACTERS.
bool contains_shell_metacharacters(std::string_view text);

// The whole command. In order: validate_url, one update at a time, the executable's folder
// ("exe dir not found"), the download client, the GET ("Server returned status: ..." outside
// 200-299, nothing written), the body streamed to "launcher_update.exe", the signature fetched
// from `download_url` + ".minisig" and checked (the file is deleted when it fails), the
// metacharacter rule (the file stays), then the install. Returns only on failure: success
// replaces the process with the new build.
Status download_and_replace_launcher(std::string_view download_url, const Limits& limits = {});

}  // namespace kavo::update
