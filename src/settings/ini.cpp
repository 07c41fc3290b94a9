#include "settings/ini.h"

#include <fmt/format.h>

#include <optional>

#include "core/text.h"

namespace kavo::settings {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
  return text::trim_ascii(s, kBlanks);
}

std::string_view trim_leading(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Decodes the escape whose backslash is at raw[i], appends what it stands for and answers the
// number of bytes it took.
Result<size_t> decode_escape(std::string_view raw, size_t i, size_t line, std::string& out) {
  if (i + 1 == raw.size()) {
    // Nothing follows: a hand-typed folder such as C:\Games\ keeps its last backslash.
    out += '\\';
    return 1;
  }
  char c = raw[i + 1];
  switch (c) {
    case '0':
      out += '\0';
      return 2;
    case 'a':
      out += '\a';
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'v':
      out += '\v';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    default:
      break;
  }
  if (c == 'x' && i + 6 <= raw.size()) {
    unsigned code = 0;
    bool hex = true;
    for (size_t k = i + 2; k < i + 6 && hex; ++k) {
      int digit = text::hex_digit_value(static_cast<unsigned char>(raw[k]));
      hex = digit >= 0;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    if (hex) {
      // A lone surrogate has no UTF-8 form; taking it would make the text invalid.
      if (code >= 0xD800 && code <= 0xDFFF)
        return fail(fmt::format("invalid escape \\x{} at line {}", raw.substr(i + 2, 4), line));
      text::append_utf8(out, code);
      return 6;
    }
  }
  // Any other character stands for itself; so does the "x" of an incomplete \x escape. The
  // bytes after a multi-byte lead follow unchanged, so the whole character comes through.
  out += c;
  return 2;
}

Result<std::string> parse_quoted(std::string_view raw, size_t line) {
  char quote = raw[0];
  std::string out;
  for (size_t i = 1; i < raw.size();) {
    if (raw[i] == '\\') {
      auto taken = decode_escape(raw, i, line, out);
      if (!taken) return fail(taken.error());
      i += *taken;
    } else if (raw[i] == quote) {
      if (!trim(raw.substr(i + 1)).empty())
        return fail(fmt::format("unexpected text after the closing quote at line {}", line));
      return out;
    } else {
      out += raw[i++];
    }
  }
  return fail(fmt::format("missing closing quote at line {}", line));
}

Result<std::string> parse_value(std::string_view raw, size_t line) {
  raw = trim_leading(raw);
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) return parse_quoted(raw, line);
  // Blanks at the end are trimmed, but not blanks that an escape stands for.
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\') {
      auto taken = decode_escape(raw, i, line, out);
      if (!taken) return fail(taken.error());
      i += *taken;
      kept = out.size();
    } else {
      out += raw[i];
      if (!is_blank(raw[i])) kept = out.size();
      ++i;
    }
  }
  out.resize(kept);
  return out;
}

void put_entry(std::vector<IniEntry>& entries, std::string_view key, std::string value) {
  for (IniEntry& entry : entries) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  entries.push_back(IniEntry{std::string(key), std::move(value)});
}

size_t section_index(IniDocument& document, std::string_view name) {
  for (size_t i = 0; i < document.sections.size(); ++i) {
    if (document.sections[i].name == name) return i;
  }
  document.sections.push_back(IniSection{std::string(name), {}});
  return document.sections.size() - 1;
}

// Why a section name or key would not read back as written; none when it would.
std::optional<std::string_view> name_problem(std::string_view name, bool is_key) {
  for (unsigned char c : name) {
    if (is_control(c)) return "it holds a line break or another control character";
  }
  if (!name.empty() && (is_blank(name.front()) || is_blank(name.back())))
    return "it begins or ends with a blank";
  if (is_key) {
    if (name.empty()) return "it is empty";
    if (name.find('=') != std::string_view::npos) return "it holds '='";
    if (name.front() == '[' || name.front() == ';' || name.front() == '#')
      return "it begins with '[', ';' or '#'";
  } else if (name.find(']') != std::string_view::npos) {
    return "it holds ']'";
  }
  return std::nullopt;
}

Status write_entries(const std::vector<IniEntry>& entries, std::string_view section,
                     std::string& out) {
  for (const IniEntry& entry : entries) {
    if (auto problem = name_problem(entry.key, true))
      return fail(fmt::format("the key '{}' of section [{}] cannot be written: {}", entry.key,
                              section, *problem));
    out += entry.key;
    out += '=';
    out += escape_ini_value(entry.value);
    out += "\r\n";
  }
  return {};
}

}  // namespace

Result<IniDocument> parse_ini(std::string_view text) {
  // Editors on Windows like to start the file with a byte-order mark; it is no part of a line.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());

  IniDocument document;
  std::optional<size_t> current;  // index into document.sections; none: before any header
  size_t line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    // Only leading blanks go here: a value's trailing blanks may be escaped ones.
    std::string_view content = trim_leading(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size()) pos += text.substr(pos).starts_with("\r\n") ? 2 : 1;
    ++line;

    if (content.empty() || content[0] == ';' || content[0] == '#') continue;

    if (content[0] == '[') {
      size_t close = content.find(']');
      if (close == std::string_view::npos)
        return fail(fmt::format("missing ']' in section header at line {}", line));
      std::string_view rest = trim(content.substr(close + 1));
      if (!rest.empty() && rest[0] != ';' && rest[0] != '#')
        return fail(fmt::format("unexpected text after section header at line {}", line));
      current = section_index(document, trim(content.substr(1, close - 1)));
      continue;
    }

    size_t equals = content.find('=');
    if (equals == std::string_view::npos)
      return fail(fmt::format("expected [section], key=value or a comment at line {}", line));
    std::string_view key = trim(content.substr(0, equals));
    if (key.empty()) return fail(fmt::format("missing key before '=' at line {}", line));
    auto value = parse_value(content.substr(equals + 1), line);
    if (!value) return fail(value.error());
    put_entry(current ? document.sections[*current].entries : document.general, key,
              std::move(*value));
  }
  return document;
}

std::string escape_ini_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      // A quote at the start would open a quoted value on reading; escaping every quote keeps
      // the rule simple and reads back the same.
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (is_control(static_cast<unsigned char>(c)))
          out += fmt::format("\\x{:04x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  // The reader trims blanks around an unquoted value; quotes keep them.
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return '"' + out + '"';
  return out;
}

Result<std::string> write_ini(const IniDocument& document) {
  std::string out;
  if (auto written = write_entries(document.general, "", out); !written)
    return fail(written.error());
  bool first = document.general.empty();
  for (const IniSection& section : document.sections) {
    if (auto problem = name_problem(section.name, false))
      return fail(
          fmt::format("the section name [{}] cannot be written: {}", section.name, *problem));
    if (!first) out += "\r\n";
    first = false;
    out += '[';
    out += section.name;
    out += "]\r\n";
    if (auto written = write_entries(section.entries, section.name, out); !written)
      return fail(written.error());
  }
  // The reader takes a byte-order mark at the start of the text for no part of the first line.
  // A first key that begins with those bytes gets one more mark in front, which the reader
  // takes away again, so the key reads back whole.
  if (out.starts_with(kUtf8Bom)) out.insert(0, kUtf8Bom);
  return out;
}

const IniSection* find_section(const IniDocument& document, std::string_view name) {
  for (const IniSection& section : document.sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

const std::string* find_value(const IniSection& section, std::string_view key) {
  for (const IniEntry& entry : section.entries) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

void set_value(IniDocument& document, std::string_view section, std::string_view key,
               std::string value) {
  put_entry(document.sections[section_index(document, section)].entries, key, std::move(value));
}

}  // namespace kavo::settings
