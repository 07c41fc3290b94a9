#include "platform/scheme_registration.h"

#include <optional>
#include <vector>

#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kavo::platform {
namespace {

constexpr std::string_view kDefaultSection = "[Default Applications]";
constexpr std::string_view kHandlerKey = "x-scheme-handler/kavoquellmoor";

std::string_view trim(std::string_view s) {
  return text::trim_ascii(s, " \t\r");
}

std::string_view key_of(std::string_view line) {
  std::size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
}

// A regular file (not a link, whatever it leads to) whose bytes are exactly `content`.
bool is_plain_file_holding(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
  Result<std::string> bytes = read_file_bytes(path);
  return bytes && *bytes == content;
}

}  // namespace

std::string desktop_exec_value(std::string_view exe) {
  // First the Exec quoting rule, then the string rule on top of it (readers undo them in the
  // opposite order), so a literal backslash ends up as four.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value + " %u";
}

std::string scheme_desktop_entry(std::string_view exe) {
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KAVO Velmor Quellmoor Launcher\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/kavoquellmoor;\n"
      "Exec=";
  entry += desktop_exec_value(exe);
  entry += '\n';
  return entry;
}

std::string with_scheme_handler(std::string_view mimeapps) {
  std::vector<std::string_view> lines;
  while (!mimeapps.empty()) {
    std::size_t end = mimeapps.find('\n');
    lines.push_back(mimeapps.substr(0, end));
    mimeapps.remove_prefix(end == std::string_view::npos ? mimeapps.size() : end + 1);
  }

  enum class First { Before, Inside, After } first = First::Before;
  bool in_default = false;
  bool placed = false;
  std::optional<std::size_t> insert_after;  // the last line with content in the first section
  std::vector<std::string_view> out;
  for (std::string_view line : lines) {
    std::string_view content = trim(line);
    if (content.starts_with('[')) {
      in_default = content == kDefaultSection;
      if (first == First::Inside) first = First::After;
      if (in_default && first == First::Before) first = First::Inside;
      out.push_back(line);
      if (first == First::Inside && !insert_after) insert_after = out.size() - 1;
      continue;
    }
    if (in_default && key_of(line) == kHandlerKey) {
      // Replaced where the first one stood; a later one would override it, so it goes.
      if (!placed) out.push_back(kSchemeHandlerLine);
      placed = true;
      continue;
    }
    out.push_back(line);
    if (first == First::Inside && !content.empty()) insert_after = out.size() - 1;
  }
  if (!placed && insert_after) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_after + 1), kSchemeHandlerLine);
  } else if (!placed) {
    if (!out.empty() && !trim(out.back()).empty()) out.push_back("");
    out.push_back(kDefaultSection);
    out.push_back(kSchemeHandlerLine);
  }

  std::string text;
  for (std::string_view line : out) {
    text += line;
    text += '\n';
  }
  return text;
}

Result<std::string> check_exe_path(const std::filesystem::path& exe) {
  const std::string& bytes = exe.native();
  if (auto bad = text::utf8_error(bytes)) return fail("the path is not valid UTF-8: " + *bad);
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7f) return fail("the path holds a control character");
  }
  return bytes;
}

SchemeFiles scheme_files() {
  SchemeFiles files;
  if (auto data = data_home_dir())
    files.desktop_entry = *data / "applications" / kSchemeDesktopFile;
  if (auto config = roaming_app_data_dir()) files.mimeapps_list = *config / "mimeapps.list";
  return files;
}

Status register_url_scheme(const Result<std::filesystem::path>& exe) {
  if (!exe) return fail(std::string(kExePathFailed) + exe.error());
  Result<std::string> exe_text = check_exe_path(*exe);
  if (!exe_text) return fail(std::string(kExePathFailed) + exe_text.error());

  SchemeFiles files = scheme_files();
  if (files.desktop_entry.empty())
    return fail(std::string(kDesktopEntryFailed) + "no home folder for the applications folder");
  std::error_code ec;
  std::filesystem::create_directories(files.desktop_entry.parent_path(), ec);
  if (ec) return fail(std::string(kDesktopEntryFailed) + ec.message());
  // Desktop files are read by the whole session, as 0644 like any other. An entry that already
  // says the same is left as it is: every start would otherwise write and flush the same bytes
  // before the window can open.
  const std::string entry = scheme_desktop_entry(*exe_text);
  if (!is_plain_file_holding(files.desktop_entry, entry)) {
    if (Status written = replace_file(files.desktop_entry, entry,
                                      {.at_link = AtLink::ReplaceLink, .new_file_mode = 0644});
        !written)
      return fail(std::string(kDesktopEntryFailed) + written.error());
  }

  if (files.mimeapps_list.empty())
    return fail(std::string(kHandlerListFailed) + "no home folder for mimeapps.list");
  std::filesystem::create_directories(files.mimeapps_list.parent_path(), ec);
  if (ec) return fail(std::string(kHandlerListFailed) + ec.message());
  // An unreadable list is left alone: rewriting it would lose the user's other handlers.
  // A list the user keeps as a link into their own dotfiles stays a link.
  Result<std::optional<std::string>> list = read_file_if_present(files.mimeapps_list);
  if (!list) return fail(std::string(kHandlerListFailed) + list.error());
  const std::string handlers = with_scheme_handler(list->value_or(""));
  if (*list == handlers) return {};
  if (Status written = replace_file(files.mimeapps_list, handlers,
                                    {.at_link = AtLink::ReplaceTarget, .new_file_mode = 0644});
      !written)
    return fail(std::string(kHandlerListFailed) + written.error());
  return {};
}

}  // namespace kavo::platform
