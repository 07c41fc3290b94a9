#include "services/game_files/path_guard.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "services/game_files/durable_writes.h"

namespace kavo::services {
namespace {

using platform::OpenFile;
using platform::OpenFor;
namespace fs = std::filesystem;

constexpr std::string_view kDotDot = "Path traversal detected: '..' not allowed";

// The game folder opened (by this call, or once for a run), and the entry's path split into
// plain names.
struct Prepared {
  OpenFile own_root;                 // opened for this call
  const OpenFile* shared = nullptr;  // or opened once for the run
  const OpenFile& root() const { return shared != nullptr ? *shared : own_root; }
  // The game folder's resolved path: read from the open folder only when a containment check or
  // a refusal's text needs it.
  std::optional<fs::path> resolved_base;
  std::vector<std::string> components;
  fs::path joined;  // the game folder joined with the entry's path, unresolved
};

std::unexpected<PathError> refused(std::string text) {
  return std::unexpected(PathError{PathFailure::Refused, std::move(text)});
}

std::unexpected<PathError> system_failure(std::string text) {
  return std::unexpected(PathError{PathFailure::System, std::move(text)});
}

PathResult<fs::path> resolved_folder(const OpenFile& root) {
  auto resolved = root.real_path();
  if (!resolved) return system_failure("Failed to canonicalize base path: " + resolved.error());
  return std::move(*resolved);
}

PathResult<const fs::path*> resolved_base(Prepared& prepared) {
  if (!prepared.resolved_base) {
    auto resolved = resolved_folder(prepared.root());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    prepared.resolved_base = std::move(*resolved);
  }
  return &*prepared.resolved_base;
}

std::unexpected<PathError> outside(Prepared& prepared, const fs::path& result) {
  auto base = resolved_base(prepared);
  if (!base) return std::unexpected(std::move(base.error()));
  return refused(
      fmt::format("Path traversal detected: {} is outside {}", result.string(), (*base)->string()));
}

// Where a refused path would have led, for the message only (resolving reads, never creates).
fs::path where_it_leads(const fs::path& joined) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(joined, error);
  return error ? joined.lexically_normal() : resolved;
}

bool begins_with(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const auto& part : base) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// The names of `relative` between its '/' separators, empty ones included.
std::vector<std::string_view> split_names(std::string_view relative) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    names.push_back(
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

bool has_dot_dot(std::string_view relative) {
  for (std::string_view name : split_names(relative))
    if (name == "..") return true;
  return false;
}

// The entry's names beneath `prepared`'s folder, which is already open.
PathResult<Prepared> with_names(Prepared prepared, const fs::path& game_folder,
                                std::string_view relative) {
  prepared.joined = game_folder / fs::path(std::string(relative));
  std::optional<std::vector<std::string>> names = plain_components(relative);
  if (!names) {
    if (has_dot_dot(relative)) return refused(std::string(kDotDot));
    return outside(prepared, where_it_leads(prepared.joined));
  }
  prepared.components = std::move(*names);
  return prepared;
}

PathResult<Prepared> prepare(const fs::path& game_folder, std::string_view relative) {
  auto root = platform::open_folder(game_folder);
  if (!root) return system_failure("Failed to canonicalize base path: " + root.error());
  return with_names(Prepared{.own_root = std::move(*root)}, game_folder, relative);
}

PathResult<Prepared> prepare(const GameFolder& folder, std::string_view relative) {
  if (!folder.root.is_open()) return prepare(folder.path, relative);
  Prepared prepared{.shared = &folder.root, .resolved_base = folder.resolved};
  return with_names(std::move(prepared), folder.path, relative);
}

std::vector<std::string> parent_of(const std::vector<std::string>& components) {
  return {components.begin(), components.end() - 1};
}

// A step beneath the game folder that failed: a way out is the guard's refusal, anything else
// is the system's text after `context`.
std::unexpected<PathError> failure_of(Prepared& prepared, const platform::BeneathError& error,
                                      std::string_view context) {
  switch (error.kind) {
    case platform::BeneathFailure::Escapes:
      return outside(prepared, where_it_leads(prepared.joined));
    case platform::BeneathFailure::System:
      break;
  }
  return system_failure(std::string(context) + error.text);
}

// The entry's real path when it exists; none when it does not.
PathResult<std::optional<fs::path>> existing_entry(Prepared& prepared) {
  auto entry = platform::open_beneath(prepared.root(), prepared.components, OpenFor::Entry);
  if (!entry) return failure_of(prepared, entry.error(), "Failed to canonicalize file path: ");
  if (!*entry) return std::optional<fs::path>();
  auto real = (*entry)->real_path();
  if (!real) return system_failure("Failed to canonicalize file path: " + real.error());
  return std::optional<fs::path>(std::move(*real));
}

// The deepest of the entry's parent folders that exists, found before anything is made so that
// containment is settled first; with `create`, the missing ones are then made beneath the game
// folder.
PathResult<ExistingAncestor> existing_ancestor(Prepared& prepared, bool create) {
  const std::vector<std::string> parents = parent_of(prepared.components);
  size_t existing = parents.size();
  OpenFile deepest;
  while (true) {
    std::vector<std::string> prefix(parents.begin(), parents.begin() + static_cast<long>(existing));
    auto folder = platform::open_beneath(prepared.root(), prefix, OpenFor::Folder);
    if (!folder) return failure_of(prepared, folder.error(), "Failed to canonicalize parent: ");
    if (*folder) {
      deepest = std::move(**folder);
      break;
    }
    if (existing == 0)
      return system_failure("Failed to canonicalize parent: No such file or directory");
    --existing;
  }
  if (existing < parents.size() && create) {
    auto made = platform::make_folders_beneath(prepared.root(), parents);
    if (!made) return failure_of(prepared, made.error(), "Failed to create parent directory: ");
    deepest = std::move(*made);
    existing = parents.size();
  }
  auto real = deepest.real_path();
  if (!real) return system_failure("Failed to canonicalize parent: " + real.error());
  return ExistingAncestor{.real = std::move(*real), .existing = existing};
}

// The entry's path beneath its deepest existing folder, whose names need no resolving.
fs::path below(const ExistingAncestor& ancestor, const std::vector<std::string>& components) {
  fs::path result = ancestor.real;
  for (size_t i = ancestor.existing; i < components.size(); ++i) result /= components[i];
  return result;
}

PathResult<fs::path> contained(Prepared& prepared, fs::path result) {
  auto base = resolved_base(prepared);
  if (!base) return std::unexpected(std::move(base.error()));
  if (!begins_with(result, **base)) return outside(prepared, result);
  return result;
}

// The resolved path of the entry, checking containment on the deepest part that exists. With
// `create`, the missing parent folders are made beneath the game folder.
PathResult<fs::path> resolve(Prepared& prepared, bool create) {
  auto entry = existing_entry(prepared);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry) return contained(prepared, std::move(**entry));
  auto ancestor = existing_ancestor(prepared, create);
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  return contained(prepared, below(*ancestor, prepared.components));
}

// The operations on one entry, whether the game folder is opened for the call or for the run.
template <class Folder>
PathResult<std::optional<OpenFile>> open_for_read(const Folder& folder, std::string_view relative) {
  auto prepared = prepare(folder, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto file = platform::open_beneath(prepared->root(), prepared->components, OpenFor::Read);
  if (!file) return failure_of(*prepared, file.error(), "");
  return std::move(*file);
}

template <class Folder>
PathResult<OpenFile> open_for_write(const Folder& folder, std::string_view relative, OpenFor mode) {
  if (mode != OpenFor::WriteTruncate && mode != OpenFor::WriteKeep)
    return system_failure("open_game_file_for_write needs a write mode");
  auto prepared = prepare(folder, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Most files go where their folder is already: one step opens them. Anything else (a missing
  // folder, a refusal, a failure) goes the whole way below, which makes the folders and tells.
  if (auto file = platform::open_beneath(prepared->root(), prepared->components, mode);
      file && *file)
    return std::move(**file);
  auto made = platform::make_folders_beneath(prepared->root(), parent_of(prepared->components));
  if (!made) return failure_of(*prepared, made.error(), "Failed to create parent directory: ");
  auto file = platform::open_beneath(prepared->root(), prepared->components, mode);
  if (!file) return failure_of(*prepared, file.error(), "");
  if (!*file) return system_failure("Failed to create parent directory: No such file or directory");
  return std::move(**file);
}

template <class Folder>
PathResult<void> remove_file(const Folder& folder, std::string_view relative) {
  auto prepared = prepare(folder, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto parent =
      platform::open_beneath(prepared->root(), parent_of(prepared->components), OpenFor::Folder);
  if (!parent) return failure_of(*prepared, parent.error(), "");
  if (!*parent) return {};
  if (Status removed = platform::remove_in(**parent, prepared->components.back()); !removed)
    return system_failure(removed.error());
  return {};
}

}  // namespace

PathResult<fs::path> validate_file_path(const fs::path& game_folder, std::string_view relative) {
  auto prepared = prepare(game_folder, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return resolve(*prepared, true);
}

PathResult<fs::path> check_file_path(const fs::path& game_folder, std::string_view relative) {
  auto prepared = prepare(game_folder, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return resolve(*prepared, false);
}

GameFolder open_game_folder(const fs::path& game_folder) {
  GameFolder folder{.path = game_folder};
  auto root = platform::open_folder(game_folder);
  if (!root) return folder;
  auto resolved = resolved_folder(*root);
  if (!resolved) return folder;
  folder.root = std::move(*root);
  folder.resolved = std::move(*resolved);
  return folder;
}

PathResult<fs::path> check_file_path(const GameFolder& folder, std::string_view relative) {
  auto prepared = prepare(folder, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return resolve(*prepared, false);
}

PathResult<fs::path> ListPathCheck::check(std::string_view relative) {
  if (!folder_.root.is_open()) return check_file_path(folder_, relative);
  auto prepared = prepare(folder_, relative);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto entry = existing_entry(*prepared);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry) return contained(*prepared, std::move(**entry));
  size_t slash = relative.rfind('/');
  std::string_view parent = relative.substr(0, slash == std::string_view::npos ? 0 : slash);
  auto known = parents_.find(parent);
  if (known == parents_.end()) {
    // A failure is not kept: each entry's text names its own path.
    auto ancestor = existing_ancestor(*prepared, false);
    if (!ancestor) return std::unexpected(std::move(ancestor.error()));
    known = parents_.emplace(std::string(parent), std::move(*ancestor)).first;
  }
  return contained(*prepared, below(known->second, prepared->components));
}

PathResult<std::optional<OpenFile>> open_game_file_for_read(const fs::path& game_folder,
                                                            std::string_view relative) {
  return open_for_read(game_folder, relative);
}

PathResult<std::optional<OpenFile>> open_game_file_for_read(const GameFolder& folder,
                                                            std::string_view relative) {
  return open_for_read(folder, relative);
}

PathResult<OpenFile> open_game_file_for_write(const fs::path& game_folder,
                                              std::string_view relative, OpenFor mode) {
  return open_for_write(game_folder, relative, mode);
}

PathResult<OpenFile> open_game_file_for_write(const GameFolder& folder, std::string_view relative,
                                              OpenFor mode) {
  PathResult<OpenFile> opened = open_for_write(folder, relative, mode);
  if (opened && folder.durable != nullptr) folder.durable->include(*opened);
  return opened;
}

PathResult<void> remove_game_file(const fs::path& game_folder, std::string_view relative) {
  return remove_file(game_folder, relative);
}

PathResult<void> remove_game_file(const GameFolder& folder, std::string_view relative) {
  return remove_file(folder, relative);
}

std::optional<std::vector<std::string>> plain_components(std::string_view relative) {
  // A list path is plain names joined by '/': anything else (an absolute path, an empty name,
  // ".", "..", a backslash that another system would read as a separator, a NUL) is refused
  // before anything is touched.
  if (relative.empty() || relative.find('\0') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> names;
  for (std::string_view name : split_names(relative)) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace kavo::services
