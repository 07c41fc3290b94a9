/*
 * Parses and applies a ".env" file. parse_env_text splits the text into lines and drops blank and
 * comment lines. It hands each remaining line to parse_line, which reads an optional "export", a
 * key, an '=' and a value in one of three forms. load_env_file finds the file with find_env_file,
 * bounds its size and reads it. apply_env_entries then sets only the keys the process lacks or
 * holds as invalid UTF-8, so for a repeated key the first entry sets it and the later ones find it
 * present.
 */
#include "startup/env_file.h"

#include <cstdlib>
#include <system_error>

#include "core/text.h"
#include "platform/files.h"

namespace kavo::startup {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

std::string_view trim_blanks(std::string_view s) {
  return text::trim_ascii(s, " \t");
}

bool is_key_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_key_char(char c) {
  return is_key_start(c) || (c >= '0' && c <= '9');
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  // rest is a copy, so the caller's view is untouched. "'a' # note" passes; "'a'b" fails.
  skip_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// rest starts just past the opening quote, and the first quote after it closes the value. In
// 'it''s', the text "'s'" follows the close, so the line is dropped.
std::optional<std::string> single_quoted(std::string_view rest) {
  std::size_t close = rest.find('\'');
  if (close == std::string_view::npos) return std::nullopt;
  if (!only_comment_left(rest.substr(close + 1))) return std::nullopt;
  return std::string(rest.substr(0, close));
}

// Example: for the line KEY="a\"b\n", rest is a\"b\n". The loop adds 'a', turns \" into '"', adds
// 'b', turns \n into a newline and stops at the final quote, so the value is a, a quote, b and a
// newline.
std::optional<std::string> double_quoted(std::string_view rest) {
  std::string value;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      if (!only_comment_left(rest.substr(i + 1))) return std::nullopt;
      return value;
    }
    // A backslash as the last byte is added as it stands. The loop then ends without a closing
    // quote, so the line is dropped anyway.
    if (c != '\\' || i + 1 == rest.size()) {
      value += c;
      continue;
    }
    char next = rest[++i];
    switch (next) {
      case '\\':
      case '"':
      case '$':
        value += next;
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      default:
        // Like a shell: an unknown escape keeps its backslash ("C:\dir" stays as written).
        value += '\\';
        value += next;
        break;
    }
  }
  return std::nullopt;  // no closing quote on this line
}

// rest still holds the blanks after '=', and the scan starts at index 1, so a '#' in front has no
// blank before it and stays. "KEY=#v" keeps "#v", while "KEY= #c" is cut to " " and trimmed to an
// empty value.
std::string unquoted(std::string_view rest) {
  // A comment starts at a '#' after a blank; a '#' inside a word ("a#b") is part of the value.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '#' && is_blank(rest[i - 1])) {
      rest = rest.substr(0, i);
      break;
    }
  }
  return std::string(trim_blanks(rest));
}

// "export" counts only when a blank follows, so "exportKEY=1" and "export=1" read as the keys
// "exportKEY" and "export".
std::optional<EnvEntry> parse_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos || text::utf8_error(line)) return std::nullopt;
  skip_blanks(line);
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
    line.remove_prefix(6);
    skip_blanks(line);
  }
  std::size_t key_end = 0;
  // A key must start with a letter or '_', so "1KEY=x" is dropped.
  if (line.empty() || !is_key_start(line.front())) return std::nullopt;
  while (key_end < line.size() && is_key_char(line[key_end])) ++key_end;
  EnvEntry entry{std::string(line.substr(0, key_end)), {}};
  line.remove_prefix(key_end);
  skip_blanks(line);
  // Blanks between key and '=' were skipped, so "KEY = v" parses; a line with no '=' is dropped.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  std::string_view raw = line;  // keeps the blanks that tell "KEY= #comment" from "KEY=#value"
  skip_blanks(line);

  std::optional<std::string> value;
  if (!line.empty() && line.front() == '\'')
    value = single_quoted(line.substr(1));
  else if (!line.empty() && line.front() == '"')
    value = double_quoted(line.substr(1));
  else
    value = unquoted(raw);
  // A quoted form that has no closing quote, or text after the quote, drops the whole line.
  if (!value) return std::nullopt;
  entry.value = std::move(*value);
  return entry;
}

// A value the process already has and keeps: present and valid UTF-8.
bool has_valid_value(const std::string& key) {
  // A variable present with a value that is not valid UTF-8 is replaced by the file's value.
  const char* current = std::getenv(key.c_str());
  return current != nullptr && !text::utf8_error(current);
}

}  // namespace

std::vector<EnvEntry> parse_env_text(std::string_view text) {
  // The UTF-8 byte-order mark is skipped only at the very start of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<EnvEntry> entries;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line with no '\n' is taken whole, and the loop ends because the text is then empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view content = trim_blanks(line);
    // "  # x" counts as a comment line. The untrimmed line goes to parse_line, which skips its own
    // leading blanks.
    if (content.empty() || content.front() == '#') continue;
    if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// Stops when parent_path is empty (the top of a relative path) or equals the folder (the root). An
// error from is_regular_file counts as no file there, and the walk goes on upward.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::filesystem::path folder = start;
  for (;;) {
    std::filesystem::path candidate = folder / ".env";
    std::error_code ec;
    // Follows links; a folder, pipe or device is passed over (a pipe would block the read).
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

void apply_env_entries(const std::vector<EnvEntry>& entries) {
  for (const EnvEntry& entry : entries) {
    // overwrite=1 is reached only for a key that is missing or holds an invalid value.
    if (has_valid_value(entry.key)) continue;
    ::setenv(entry.key.c_str(), entry.value.c_str(), /*overwrite=*/1);
  }
}

void load_env_file() {
  std::error_code ec;
  std::filesystem::path working = std::filesystem::current_path(ec);
  if (ec) return;
  std::optional<std::filesystem::path> file = find_env_file(working);
  if (!file) return;
  std::uintmax_t size = std::filesystem::file_size(*file, ec);
  // A file of exactly kMaxEnvFileBytes (1048576 bytes) is still read; one byte more and it is
  // skipped.
  if (ec || size > kMaxEnvFileBytes) return;
  Result<std::string> bytes = platform::read_file_bytes(*file);
  if (!bytes) return;
  apply_env_entries(parse_env_text(*bytes));
}

}  // namespace kavo::startup
