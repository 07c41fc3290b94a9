#pragma once

// Whole-file reads and one-step replacements of the launcher's own files, with the system's
// error texts.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/beneath.h"

namespace kavo::platform {

// Every byte of the regular file at `path`; the system's text on failure. A folder, pipe or
// device at the path fails without blocking ("Is a directory", "not a regular file").
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The same, but a missing file is none rather than a failure.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

enum class AtLink {
  ReplaceTarget,  // a link at the path stays a link; the file it leads to is replaced
  ReplaceLink,    // a link at the path is replaced by the new file
};

struct ReplaceOptions {
  AtLink at_link = AtLink::ReplaceTarget;
  // The permission bits of a new file; an existing regular file keeps its own. None: a file
  // meant for others to read, made as programs make files (0666 under the umask), also where
  // one existed before.
  std::optional<mode_t> new_file_mode = 0600;
  // Flush the new content and the rename to disk before answering. A file that can be rebuilt
  // (a cache) leaves it out: a crash may then leave it torn, and its reader must find that out.
  bool durable = true;
  // Temporary files that earlier replacements of this file left behind (their process ended
  // part-way) are removed first. Such replacements, by any process, then take turns (a lock of
  // the folder), so none removes another's temporary file while it is written.
  bool remove_leftovers = false;
};

// Makes `bytes` the content of the file at `path` in one step: they go to a temporary file in
// the same folder, which is flushed to disk and renamed over `path`. A crash leaves the old
// content or the new one (unless `durable` is off), and a reader never sees half a file. The
// system's text on failure, with the temporary file removed.
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    ReplaceOptions options = {});

// The same, for content made piece by piece: `produce` hands each piece to the writer it is
// given, in order, so a large file never has to be held whole in memory. A failure of the
// writer or of `produce` leaves the old content and removes the temporary file.
using PieceWriter = std::function<Status(std::string_view piece)>;
Status replace_file_with(const std::filesystem::path& path,
                         const std::function<Status(const PieceWriter&)>& produce,
                         ReplaceOptions options = {});

// The same for the entry `name` (a plain name) directly inside an opened folder; the temporary
// file is made there too. Whatever is at the name, a link among them, is replaced itself and
// never followed (`at_link` plays no part).
Status replace_in_folder(const OpenFile& folder, const std::string& name,
                         const std::function<Status(const PieceWriter&)>& produce,
                         ReplaceOptions options = {});

// A file opened for appending: created when missing (0600), never truncated, not inherited by
// programs the launcher starts, and open to other programs for reading and deleting.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends `bytes` with one write, so lines of concurrent writers to the same file never
  // interleave; the system's text on failure.
  Status append(std::string_view bytes) const;

  // The file's size now, in bytes; the system's text on failure.
  Result<std::uint64_t> size() const;

  // What the open file is now, as other programs may have left it.
  struct Standing {
    std::uint64_t size = 0;
    bool at_path = false;  // it is the file at the path it was opened at
    bool linked = false;   // some path still leads to it (false once it was deleted)
  };
  Result<Standing> standing(const std::filesystem::path& path) const;

  // Keeps every other process's lock of the same file waiting until `unlock` (an advisory lock
  // of the whole file, held by this open file: closing it releases the lock). The system's text
  // on failure.
  Status lock() const;
  void unlock() const;

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kavo::platform
