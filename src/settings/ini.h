#pragma once

// The INI dialect of the settings file. Reading: "[name]" headers, "key=value" lines, comment
// lines beginning with ";" or "#", values optionally in double or single quotes, backslash
// escapes in values. Writing: the sections and keys in stored order, values escaped so they
// read back unchanged, CR LF line ends. Comments and blank lines are not kept.
//
// Keys that appear before the first header belong to no section; they are kept and written
// first, without a header, so a rewrite does not lose them.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavo::settings {

struct IniEntry {
  std::string key;
  std::string value;
};

struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;  // in the order of the file, each key once
};

struct IniDocument {
  std::vector<IniEntry> general;     // keys before the first section header
  std::vector<IniSection> sections;  // in the order of the file, each name once
};

// Parses INI text. A key given twice keeps its first place and its last value; a section given
// twice is merged into its first place. Errors name the line, such as
// "missing ']' in section header at line 3".
Result<IniDocument> parse_ini(std::string_view text);

// The document as INI text. Fails for a section name or key that could not be read back as
// written (for example a key holding "=" or a line break).
Result<std::string> write_ini(const IniDocument& document);

// A value as the writer puts it after "=": backslashes doubled, control characters and quotes
// escaped, and the whole in double quotes when it begins or ends with a blank.
std::string escape_ini_value(std::string_view value);

// Lookup with exact, case-sensitive names; null when absent.
const IniSection* find_section(const IniDocument& document, std::string_view name);
const std::string* find_value(const IniSection& section, std::string_view key);

// Sets `key` in section `section`: replaces the value of an existing key, appends a missing key
// to the section, appends a missing section after the others.
void set_value(IniDocument& document, std::string_view section, std::string_view key,
               std::string value);

}  // namespace kavo::settings
