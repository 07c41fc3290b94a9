#pragma once

// Opening and creating files strictly beneath a folder: every step is resolved from the
// folder's own descriptor, links are followed only while they stay beneath it, and nothing is
// created or opened outside it, also when a link is swapped in while we work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavo::platform {

// What the file system reports about an open file.
struct FileStat {
  uint64_t size = 0;
  int64_t mtime_secs = 0;  // last-write time, seconds since 1970-01-01 UTC (negative before)
  uint32_t mtime_nanos = 0;
  bool regular = false;
  uint64_t file_system = 0;  // the same for every file on one file system (a mount's device)
};

// An open file or folder; closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  Result<FileStat> stat() const;
  // Tells the system the file will be read once from start to end (a larger read-ahead).
  void advise_sequential() const;
  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<size_t> read(std::span<char> buffer) const;
  Status write_all(std::string_view bytes) const;
  // Forces the written data to the disk (fdatasync).
  Status sync_data() const;
  // Starts writing `length` bytes from `offset` to the disk without waiting for them, so that
  // a later sync finds less to do (a hint: nothing is reported).
  void start_writeback(uint64_t offset, uint64_t length) const;
  // Forces every write on this file's file system to the disk, by whichever process it was made
  // (syncfs). Fails when a write on it failed to reach the disk since this file was opened.
  Status sync_file_system() const;
  // The absolute path the system gives for this open file (links resolved).
  Result<std::filesystem::path> real_path() const;

 private:
  int fd_ = -1;
};

enum class OpenFor {
  Read,           // an existing regular file; anything else counts as missing, never opened
  WriteTruncate,  // created when missing, emptied when present
  WriteKeep,      // created when missing, content kept (resume)
  Folder,         // an existing folder, for further steps
  Entry,          // an existing entry of any kind, opened only to learn its resolved path
};

// The regular file at `path` (links followed), opened to read from start to end. Anything else
// fails without blocking: "Is a directory", "not a regular file" (a pipe is never waited on).
Result<OpenFile> open_regular_file(const std::filesystem::path& path);

// The folder at `path` itself (links followed, it is the user's choice).
Result<OpenFile> open_folder(const std::filesystem::path& path);
// The folder at `path` opened to sync its file system: open it before the writes whose failure
// `sync_file_system` must report.
Result<OpenFile> open_folder_to_sync(const std::filesystem::path& path);
// The file system of `file` (opened in any way, also only to examine it), opened to sync it. A
// file opened to read or write gives its own open file, so a write of it that failed before
// this call is still reported.
Result<OpenFile> open_file_system_of(const OpenFile& file);

// Why a step beneath a folder failed. Callers decide by the kind; the text is for people.
enum class BeneathFailure {
  Escapes,  // a link would have led out of the folder
  System,   // anything else: the system refused the step, or the entry is no regular file
};

struct BeneathError {
  BeneathFailure kind = BeneathFailure::System;
  std::string text;  // "Path escapes the folder" for Escapes, else the system's text
};

template <class T>
using BeneathResult = std::expected<T, BeneathError>;

// Opens `components` (plain names, none "." or "..") beneath `root`. None when a component
// does not exist (for a write: a parent folder). Fails with Escapes when a link would lead
// out, else with the system's text.
BeneathResult<std::optional<OpenFile>> open_beneath(const OpenFile& root,
                                                    const std::vector<std::string>& components,
                                                    OpenFor mode);

// A regular file opened for reading together with what fstat said of it.
struct ReadableFile {
  OpenFile file;
  FileStat stat;
};

// How the entry `name` directly inside an opened folder was found.
enum class EntryKind {
  Missing,  // nothing there, or something other than a regular file (never opened for reading)
  Link,     // a symbolic link: not followed here, the caller resolves it beneath its root
  Regular,  // opened for reading
};

struct FoundEntry {
  EntryKind kind = EntryKind::Missing;
  std::optional<ReadableFile> readable;  // set for Regular
};

// The regular file `name` (a plain name) directly inside `folder`, opened for reading. The entry
// is looked at first without opening it, so a pipe, device or socket is never opened for reading;
// a link is reported and never followed. Fails with the system's text.
Result<FoundEntry> open_regular_in(const OpenFile& folder, const std::string& name);

// The entry `name` (a plain name) directly inside `folder`, looked at without opening it: a
// link is reported and never followed, anything but a regular file counts as missing, and a
// regular file comes with what the system says of it. Fails with the system's text.
struct LookedAt {
  EntryKind kind = EntryKind::Missing;
  FileStat stat;  // for Regular
};
Result<LookedAt> look_in(const OpenFile& folder, const std::string& name);

// One entry of a folder as the folder lists it: its name and its own type (a link is a link).
struct FolderEntry {
  std::string name;
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
};

// The entries of `folder` except "." and "..", in the order the system lists them. Fails with
// the system's text when the folder cannot be opened or read.
Result<std::vector<FolderEntry>> read_folder(const std::filesystem::path& folder);

// Creates every missing folder of `components` beneath `root`, one step at a time, and answers
// the deepest one opened. Creating an existing folder is no failure (concurrent callers). Fails
// like `open_beneath`.
BeneathResult<OpenFile> make_folders_beneath(const OpenFile& root,
                                             const std::vector<std::string>& components);

// Removes the entry `name` (a plain name, not a folder) directly inside `folder`; a link is
// removed itself, never followed. An entry that is already gone is no failure. Fails with the
// system's text.
Status remove_in(const OpenFile& folder, const std::string& name);

// Kernels without openat2 (before 5.6, or where a sandbox refuses it) get a walk that follows
// no link at all, so even a link that stays inside is refused there. Tests switch to that walk
// to check it on any kernel.
void use_plain_walk_for_testing(bool on);

}  // namespace kavo::platform
