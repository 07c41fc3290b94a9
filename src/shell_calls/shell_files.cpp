/*
 * Serves the page's text-file reads and writes under two roots: $APP, a folder named by the app
 * identifier in the roaming data folder, and $RESOURCE, a "resources" folder beside the
 * executable, which is read only. parse_shell_path turns the page's string into a root and checked
 * name components. Each call then opens the root folder and reaches the file from that handle
 * through the components. Reads are bounded by max_file_bytes and must be UTF-8. Writes first
 * create the app folder and any parent folders, then truncate and write.
 */
#include "shell_calls/shell_files.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "bridge/args.h"
#include "core/text.h"
#include "pages/app_info.h"
#include "platform/beneath.h"
#include "platform/paths.h"

namespace kavo::shell_calls {
namespace {

constexpr std::string_view kAppPrefix = "$APP/";
constexpr std::string_view kResourcePrefix = "$RESOURCE/";
constexpr std::string_view kResourceFolderName = "resources";
constexpr size_t kReadChunkBytes = 64 * 1024;

// The path goes through utf8_lossy because parse_shell_path can refuse a path before its UTF-8
// check has run.
Result<ShellPath> not_allowed(std::string_view path, std::string_view reason) {
  return fail(
      fmt::format("Path not allowed: {}: {}", reason, text::quoted(text::utf8_lossy(path))));
}

std::string failure(std::string_view what, std::string_view path, std::string_view why) {
  return fmt::format("Failed to {} {}: {}", what, text::quoted(path), why);
}

Status create_app_folder(const std::filesystem::path& app) {
  std::error_code error;
  // An existing folder is left as it is, permissions included.
  if (std::filesystem::is_directory(app, error)) return {};
  // Parents are made first so that create_directory makes only the last level; its true result
  // means this call made the folder, and only then are permissions narrowed. `error` at the next
  // check covers both calls.
  std::filesystem::create_directories(app.parent_path(), error);
  if (error) return fail(error.message());
  // The page's own data: nobody else's to read.
  if (std::filesystem::create_directory(app, error))
    std::filesystem::permissions(app, std::filesystem::perms::owner_all, error);
  if (error) return fail(error.message());
  return {};
}

Result<std::string> read_bounded(const platform::OpenFile& file, size_t max_bytes) {
  const std::string too_large = fmt::format("the file is larger than {} bytes", max_bytes);
  auto info = file.stat();
  if (!info) return fail(std::move(info.error()));
  // The size from stat refuses a large file before any read and sizes the reservation; the
  // per-chunk check below still applies.
  if (info->size > max_bytes) return fail(too_large);
  std::string content;
  content.reserve(info->size);
  std::array<char, kReadChunkBytes> chunk{};
  while (true) {
    auto got = file.read(chunk);
    if (!got) return fail(std::move(got.error()));
    // A read of zero bytes marks the end of the file.
    if (*got == 0) return content;
    // A file that grows while it is read is still held to the bound.
    if (content.size() + *got > max_bytes) return fail(too_large);
    content.append(chunk.data(), *got);
  }
}

}  // namespace

Result<ShellFolders> shell_folders() {
  auto config = platform::roaming_app_data_dir();
  if (!config) return fail("no home folder for the application's data folder");
  auto exe_dir = platform::executable_dir();
  if (!exe_dir) return fail(std::move(exe_dir.error()));
  return ShellFolders{.app = *config / pages::kAppIdentifier,
                      .resource = *exe_dir / kResourceFolderName};
}

Result<ShellPath> parse_shell_path(std::string_view path, const ShellLimits& limits) {
  // Only the first max_path_bytes of the path go into the message, which keeps an overlong path
  // out of the error.
  if (path.size() > limits.max_path_bytes)
    return not_allowed(path.substr(0, limits.max_path_bytes),
                       fmt::format("longer than {} bytes", limits.max_path_bytes));
  ShellPath parsed;
  std::string_view rest;
  if (path.starts_with(kAppPrefix)) {
    parsed.folder = ShellFolder::App;
    rest = path.substr(kAppPrefix.size());
  } else if (path.starts_with(kResourcePrefix)) {
    parsed.folder = ShellFolder::Resource;
    rest = path.substr(kResourcePrefix.size());
  } else {
    return not_allowed(path, "only files under $APP/ and $RESOURCE/ can be reached");
  }
  if (text::utf8_error(path)) return not_allowed(path, "not UTF-8");
  // Each '/'-separated name is checked, so "$APP/", "$APP/a//b" and "$APP/a/" all fail on an empty
  // name; on success the component list is never empty.
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name == "..") return not_allowed(path, "'..' is not allowed");
    if (name.empty() || name == ".")
      return not_allowed(path, "empty and '.' components are not allowed");
    // The two-character view holds the NUL; a plain "\\\0" literal would stop at the NUL and test
    // only the backslash.
    if (name.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return not_allowed(path, "backslashes and NUL are not allowed");
    parsed.components.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parsed;
}

Result<Json> shell_read_text_file(const Json& args, const ShellFolders& folders,
                                  const ShellLimits& limits) {
  bridge::Args reader(kReadTextFile, args);
  auto path = reader.text("path");
  if (!path) return fail(std::move(path.error()));
  auto parsed = parse_shell_path(*path, limits);
  if (!parsed) return fail(std::move(parsed.error()));

  const auto& folder = parsed->folder == ShellFolder::App ? folders.app : folders.resource;
  auto root = platform::open_folder(folder);
  if (!root) return fail(failure("read", *path, root.error()));
  // The file is reached from the opened root handle with the checked components, not from a joined
  // path string.
  auto file = platform::open_beneath(*root, parsed->components, platform::OpenFor::Read);
  if (!file) return fail(failure("read", *path, file.error().text));
  // A folder, pipe or device is no file to read, and is never opened for reading.
  if (!*file) return fail(failure("read", *path, "no such file"));
  auto content = read_bounded(**file, limits.max_file_bytes);
  if (!content) return fail(failure("read", *path, content.error()));
  // The check runs after reading, so the answered JSON string is always valid UTF-8.
  if (auto bad = text::utf8_error(*content))
    return fail(failure("read", *path, "the file is not UTF-8 text: " + *bad));
  return Json(std::move(*content));
}

Result<Json> shell_write_text_file(const Json& args, const ShellFolders& folders,
                                   const ShellLimits& limits) {
  bridge::Args reader(kWriteTextFile, args);
  auto path = reader.text("path");
  if (!path) return fail(std::move(path.error()));
  auto contents = reader.text("contents");
  if (!contents) return fail(std::move(contents.error()));
  auto parsed = parse_shell_path(*path, limits);
  if (!parsed) return fail(std::move(parsed.error()));
  // This check comes before the size check, so a $RESOURCE write is refused whatever the contents.
  if (parsed->folder != ShellFolder::App)
    return fail(fmt::format("Path not allowed: $RESOURCE is read only: {}", text::quoted(*path)));
  if (contents->size() > limits.max_file_bytes)
    return fail(
        failure("write", *path,
                fmt::format("the contents are larger than {} bytes", limits.max_file_bytes)));

  // The app folder may not exist before the first write.
  if (auto made = create_app_folder(folders.app); !made)
    return fail(failure("write", *path, made.error()));
  auto root = platform::open_folder(folders.app);
  if (!root) return fail(failure("write", *path, root.error()));
  // All components but the last are folders; for "$APP/saves/a.json" the parents are {"saves"}.
  // end() - 1 is valid because parsing never yields an empty list.
  std::vector<std::string> parents(parsed->components.begin(), parsed->components.end() - 1);
  if (!parents.empty()) {
    if (auto made = platform::make_folders_beneath(*root, parents); !made)
      return fail(failure("write", *path, made.error().text));
  }
  auto file = platform::open_beneath(*root, parsed->components, platform::OpenFor::WriteTruncate);
  if (!file) return fail(failure("write", *path, file.error().text));
  if (!*file) return fail(failure("write", *path, "no such folder"));
  if (auto written = (*file)->write_all(*contents); !written)
    return fail(failure("write", *path, written.error()));
  // Success answers JSON null.
  return Json(nullptr);
}

}  // namespace kavo::shell_calls
