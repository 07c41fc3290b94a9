#pragma once

// Every relative path from a file list is checked here before the launcher touches the file:
// it must name a file inside the game folder, also after links are resolved. Folders are only
// ever created beneath the game folder, and the files are opened through the same checks, so a
// link planted inside the folder can never lead a read or a write outside it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/beneath.h"

namespace kavo::services {

class DurableWrites;

// Why the guard turned a path down. Callers decide by the kind; the text is for people.
enum class PathFailure {
  Refused,  // the path names no file inside the game folder: it stays refused however often
            // it is tried
  System,   // the file system failed a step (a missing game folder, a permission, a full disk)
};

struct PathError {
  PathFailure kind = PathFailure::System;
  std::string text;  // "Path traversal detected: ..." for Refused, else the step and the
                     // system's text
};

template <class T>
using PathResult = std::expected<T, PathError>;

// Checks `relative` (a list entry's path, '/' between folders) against `game_folder`, creates
// the missing parent folders beneath it, and answers the resolved absolute path of the file
// (which need not exist yet). Absolute paths, empty paths or components, ".", ".." and
// backslashes are refused before anything is created.
PathResult<std::filesystem::path> validate_file_path(const std::filesystem::path& game_folder,
                                                     std::string_view relative);

// The same check without creating anything: for readers such as the file check.
PathResult<std::filesystem::path> check_file_path(const std::filesystem::path& game_folder,
                                                  std::string_view relative);

// The game folder opened once for many calls (a run's list): each call then works beneath the
// open folder, as the calls that take the folder's path would, without opening it again. The
// folder is the one that was there when it was opened. When it could not be opened, `root`
// stays closed and each call opens the folder for itself, failing as it would without it.
//
// A run that forces its files to disk at its end sets `durable`: every file opened for writing
// beneath the folder is included, also one beneath a file system mounted inside the folder.
struct GameFolder {
  std::filesystem::path path;
  platform::OpenFile root;
  std::filesystem::path resolved;
  DurableWrites* durable = nullptr;
};
GameFolder open_game_folder(const std::filesystem::path& game_folder);
PathResult<std::filesystem::path> check_file_path(const GameFolder& folder,
                                                  std::string_view relative);

// The deepest existing folder on the way to an entry, resolved, and how many of the entry's
// parent folders it covers.
struct ExistingAncestor {
  std::filesystem::path real;
  size_t existing = 0;
};

// `check_file_path` for the entries of one list, one after the other, beneath a game folder
// opened once: the folder of an entry whose file is not there yet is resolved once for all the
// entries listed in it, where each check on its own would resolve the same missing folders
// again. It answers as `check_file_path` while nothing is made, removed or linked in the game
// folder during the pass.
class ListPathCheck {
 public:
  explicit ListPathCheck(const GameFolder& folder) : folder_(folder) {}
  PathResult<std::filesystem::path> check(std::string_view relative);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  const GameFolder& folder_;
  // By the entry's folder as the list names it ("" for the game folder itself).
  std::unordered_map<std::string, ExistingAncestor, KeyHash, std::equal_to<>> parents_;
};

// The file operations below fail with the guard's refusal or with the system's own text alone: the
// caller names the file by its list path, and the player's folder stays out of texts that reach the
// page.

// Opens the regular file at `relative` beneath `game_folder` for reading. None when it is
// missing or is not a regular file (a folder, pipe, device or socket is never opened for
// reading). Refused like `check_file_path` otherwise.
PathResult<std::optional<platform::OpenFile>> open_game_file_for_read(
    const std::filesystem::path& game_folder, std::string_view relative);
PathResult<std::optional<platform::OpenFile>> open_game_file_for_read(const GameFolder& folder,
                                                                      std::string_view relative);

// Opens the file at `relative` beneath `game_folder` for writing, creating it and its missing
// parent folders beneath the game folder (only when the file cannot be opened without them);
// `mode` is WriteTruncate or WriteKeep.
PathResult<platform::OpenFile> open_game_file_for_write(const std::filesystem::path& game_folder,
                                                        std::string_view relative,
                                                        platform::OpenFor mode);
PathResult<platform::OpenFile> open_game_file_for_write(const GameFolder& folder,
                                                        std::string_view relative,
                                                        platform::OpenFor mode);

// Removes the file at `relative` beneath `game_folder`; a link there is removed itself, never
// what it points to. A file that is already gone is no failure.
PathResult<void> remove_game_file(const std::filesystem::path& game_folder,
                                  std::string_view relative);
PathResult<void> remove_game_file(const GameFolder& folder, std::string_view relative);

// The names of a list path made only of plain names joined by '/'; none for anything else
// (empty, absolute, an empty name, ".", "..", a backslash, a NUL), which the guard refuses.
std::optional<std::vector<std::string>> plain_components(std::string_view relative);

}  // namespace kavo::services
