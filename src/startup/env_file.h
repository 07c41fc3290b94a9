#pragma once

// The ".env" file: variables for the launcher's process, found in the working folder or the
// nearest parent that has one.
//
// The file, one entry per line (LF or CRLF; a UTF-8 byte-order mark at the start is skipped):
//
//   # a comment line; blank lines are skipped too
//   KEY=value              unquoted: trimmed; " #" (a blank, then '#') starts a comment
//   export KEY=value       "export " in front is allowed and ignored
//   KEY='value'            single quotes: every byte as it stands, no escapes
//   KEY="a\"b\n"           double quotes: \\ \" \$ \n \r \t are escapes; any other backslash is
//                          kept as it stands
//   KEY=                   an empty value
//
// Keys are ASCII letters, digits and '_', not starting with a digit; blanks may stand around
// the key and the '='. After a closing quote only blanks and a "# comment" may follow. Values
// are taken literally: there is no ${VAR} substitution, and a quoted value ends on its own line.
// A line that breaks these rules, holds a NUL byte or is not valid UTF-8 is skipped; the lines
// around it still count. When a key appears twice, the first one wins (the rule "already set
// wins" applies to the file's own earlier lines as well).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::startup {

struct EnvEntry {
  std::string key;
  std::string value;
};

// A file larger than this is not read: a ".env" is a handful of lines.
inline constexpr std::uintmax_t kMaxEnvFileBytes = 1 << 20;

// The entries of a ".env" text, in file order, malformed lines left out.
std::vector<EnvEntry> parse_env_text(std::string_view text);

// The first ".env" that is a regular file (a link to one counts) in `start` or one of its
// parents up to the root. A folder, pipe or device named ".env" is passed over.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Sets each entry that the process does not already have with a valid UTF-8 value.
void apply_env_entries(const std::vector<EnvEntry>& entries);

// Finds the ".env" from the working folder and applies it. Every failure (no working folder,
// no file, an unreadable or oversized file) is ignored without a message.
//
// Call it first thing in main, before any thread exists: it calls setenv, which is not safe
// while another thread may read the environment.
void load_env_file();

}  // namespace kavo::startup
