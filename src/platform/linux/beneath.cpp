/*
 * Implements the beneath-a-folder opens on Linux. open_steps is the core: it asks openat2 with
 * RESOLVE_BENEATH to resolve the joined path from the root's descriptor. Where openat2 is missing
 * or refused, or tests set plain_walk_only, it instead walks one component at a time with
 * O_NOFOLLOW, so that any link counts as an escape. Its descriptor-or-minus-errno answer becomes a
 * BeneathError through opened_or_error, with EXDEV meaning Escapes. open_beneath and
 * make_folders_beneath build on open_steps, while look_in, open_regular_in and remove_in work on
 * single names inside an already opened folder; OpenFile owns each descriptor and closes it when
 * dropped.
 */
#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/linux/system_calls.h"

namespace kavo::platform {
namespace {

using linux_calls::system_text;

// Atomic because it is read on every open_steps call, from whichever thread opens, while only
// use_plain_walk_for_testing stores it.
std::atomic<bool> plain_walk_only{false};

// The device number becomes file_system, so two files compare equal there exactly when they lie on
// the same mount.
FileStat file_stat_of(const struct stat& info) {
  FileStat out;
  out.size = static_cast<uint64_t>(info.st_size);
  out.mtime_secs = info.st_mtim.tv_sec;
  out.mtime_nanos = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  out.regular = S_ISREG(info.st_mode);
  out.file_system = static_cast<uint64_t>(info.st_dev);
  return out;
}

// Joins the first `count` components with '/', e.g. {"a","b","c"} with count 2 gives "a/b"; count
// 0 gives an empty string, which open_steps replaces with ".".
std::string join(const std::vector<std::string>& components, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) joined += '/';
    joined += components[i];
  }
  return joined;
}

// One step that follows no link: a link met here is an escape as far as the caller can tell.
// O_PATH with O_NOFOLLOW would open a link itself rather than fail, so that case is checked.
int step_without_links(int folder, const std::string& name, int flags, mode_t mode) {
  // For a path-only open O_DIRECTORY is dropped and checked after the open by fstat, so a link is
  // opened as itself and can be told apart from an entry that is merely no folder.
  bool path_only = (flags & O_PATH) != 0;
  int open_flags = (path_only ? flags & ~O_DIRECTORY : flags) | O_NOFOLLOW;
  int fd;
  do {
    fd = openat(folder, name.c_str(), open_flags, mode);
  } while (fd < 0 && errno == EINTR);
  // Without O_PATH a link at the name fails with ELOOP under O_NOFOLLOW; it becomes EXDEV, the
  // answer openat2 gives for an escape, so callers report Escapes either way.
  if (fd < 0) return errno == ELOOP ? -EXDEV : -errno;
  // A path-only open succeeds on a link, so the opened entry is examined: a link becomes EXDEV, a
  // non-folder where a folder was asked becomes ENOTDIR, and the descriptor is closed before
  // answering.
  if (path_only) {
    struct stat info {};
    int error = 0;
    if (fstat(fd, &info) != 0)
      error = errno;
    else if (S_ISLNK(info.st_mode))
      error = EXDEV;
    else if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(info.st_mode))
      error = ENOTDIR;
    if (error != 0) {
      close(fd);
      return -error;
    }
  }
  return fd;
}

// Opens `count` components beneath `root`: links are followed only while they stay beneath it
// (the kernel refuses an escape with EXDEV). Kernels without openat2 get a walk that follows
// no link at all. Answers the descriptor or -errno.
int open_steps(int root, const std::vector<std::string>& components, size_t count, int flags,
               mode_t mode) {
  // Every descriptor opened here is close-on-exec, so programs started later never inherit it.
  flags |= O_CLOEXEC;
  // With no components the root itself is reopened, as "." from its descriptor, with the requested
  // flags.
  std::string path = count == 0 ? std::string(".") : join(components, count);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // RESOLVE_BENEATH makes the kernel refuse with EXDEV any step, an absolute link or a "..", that
  // would leave the root; magic links such as those under /proc are refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (!plain_walk_only.load()) {
    long fd;
    // EAGAIN is retried along with EINTR: openat2 with resolve flags can answer it when a
    // concurrent rename leaves the lookup unsure.
    do {
      fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return static_cast<int>(fd);
    // Only ENOSYS (no openat2) and EPERM (a sandbox refusing it) fall through to the plain walk;
    // any other error, EXDEV included, is the answer.
    if (errno != ENOSYS && errno != EPERM) return -errno;
  }

  // The walk closes each folder once the next is opened, so it starts from a duplicate and the
  // caller's root stays open.
  int current = dup(root);
  if (current < 0) return -errno;
  if (count == 0) {
    int self = openat(current, ".", flags, mode);
    // Saved before close, which may overwrite errno.
    int error = errno;
    close(current);
    return self >= 0 ? self : -error;
  }
  for (size_t i = 0; i < count; ++i) {
    // Intermediate components open path-only as folders; only the last gets the caller's flags and
    // mode, e.g. {"a","b"} with O_WRONLY|O_CREAT opens "a" as a folder, then creates or opens "b"
    // inside it.
    bool last = i + 1 == count;
    int next = step_without_links(current, components[i],
                                  last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC, mode);
    // The previous folder is closed whether or not the step worked, so a failing step leaves no
    // descriptor open.
    close(current);
    if (next < 0) return next;
    current = next;
  }
  return current;
}

constexpr std::string_view kEscapesFolder = "Path escapes the folder";

std::unexpected<BeneathError> system_failure(std::string text) {
  return std::unexpected(BeneathError{BeneathFailure::System, std::move(text)});
}

// A descriptor is wrapped, -EXDEV becomes Escapes with the fixed text, any other -errno becomes
// System with the system's text.
BeneathResult<OpenFile> opened_or_error(int fd) {
  if (fd >= 0) return OpenFile(fd);
  if (fd == -EXDEV)
    return std::unexpected(BeneathError{BeneathFailure::Escapes, std::string(kEscapesFolder)});
  return system_failure(system_text(-fd));
}

}  // namespace

void use_plain_walk_for_testing(bool on) {
  plain_walk_only.store(on);
}

// The moved-from file is left at -1, so only one of the two ever closes the descriptor.
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first; self-assignment is skipped so a kept descriptor
    // is not closed.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

Result<FileStat> OpenFile::stat() const {
  struct stat info {};
  if (fstat(fd_, &info) != 0) return fail(system_text(errno));
  return file_stat_of(info);
}

// Offset 0 and length 0 cover the whole file, up to its end however long it grows.
void OpenFile::advise_sequential() const {
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Result<OpenFile> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a pipe never waits for a writer; it is refused just below.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return fail(system_text(errno));
  struct stat info {};
  if (::fstat(file.descriptor(), &info) != 0) return fail(system_text(errno));
  // A folder opens read-only without error, so it is refused here with EISDIR's text.
  if (S_ISDIR(info.st_mode)) return fail(system_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  ::fcntl(file.descriptor(), F_SETFL, ::fcntl(file.descriptor(), F_GETFL) & ~O_NONBLOCK);
  // Returned with O_NONBLOCK cleared by the fcntl above, so reads block as on a plainly opened
  // file.
  return file;
}

// Retries only on EINTR; a short read is returned as it is, so callers loop until 0 to get the
// whole file.
Result<size_t> OpenFile::read(std::span<char> buffer) const {
  while (true) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(system_text(errno));
  }
}

Status OpenFile::write_all(std::string_view bytes) const {
  return linux_calls::write_all(fd_, bytes);
}

Status OpenFile::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail(system_text(errno));
  }
  return {};
}

// The result is discarded because the range write is only a hint.
void OpenFile::start_writeback(uint64_t offset, uint64_t length) const {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status OpenFile::sync_file_system() const {
  while (::syncfs(fd_) != 0) {
    if (errno != EINTR) return fail(system_text(errno));
  }
  return {};
}

// Reads the /proc/self/fd link of the descriptor; an answer that fills all 4096 bytes may be cut
// off, so it is reported as ENAMETOOLONG rather than returned shortened.
Result<std::filesystem::path> OpenFile::real_path() const {
  std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::array<char, 4096> target;
  ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return fail(system_text(errno));
  if (static_cast<size_t>(length) >= target.size()) return fail(system_text(ENAMETOOLONG));
  return std::filesystem::path(std::string_view(target.data(), static_cast<size_t>(length)));
}

Result<OpenFile> open_folder(const std::filesystem::path& path) {
  // Path-only: usable as a root for the beneath-opens, but neither readable nor syncable.
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_text(errno));
  return OpenFile(fd);
}

Result<OpenFile> open_folder_to_sync(const std::filesystem::path& path) {
  // A descriptor opened only as a path cannot be synced.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_text(errno));
  return OpenFile(fd);
}

Result<OpenFile> open_file_system_of(const OpenFile& file) {
  // F_GETFL tells whether the descriptor is path-only; such a descriptor is reopened read-only
  // through its /proc/self/fd entry with O_NONBLOCK, so a pipe or device there is never waited on,
  // and any other is duplicated.
  int flags = ::fcntl(file.descriptor(), F_GETFL);
  if (flags < 0) return fail(system_text(errno));
  // A descriptor opened only as a path cannot be synced: the file is opened again to read.
  int fd = (flags & O_PATH) != 0
               ? ::open(("/proc/self/fd/" + std::to_string(file.descriptor())).c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC)
               : ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(system_text(errno));
  return OpenFile(fd);
}

BeneathResult<std::optional<OpenFile>> open_beneath(const OpenFile& root,
                                                    const std::vector<std::string>& components,
                                                    OpenFor mode) {
  // Each branch leaves a descriptor or -errno in fd for the shared mapping after the switch, or
  // returns by itself.
  int fd = -1;
  switch (mode) {
    case OpenFor::Folder:
      fd = open_steps(root.descriptor(), components, components.size(), O_PATH | O_DIRECTORY, 0);
      break;
    case OpenFor::Entry:
      fd = open_steps(root.descriptor(), components, components.size(), O_PATH, 0);
      break;
    case OpenFor::Read: {
      // Looked at first without opening it: a pipe or a device is never opened for reading.
      fd = open_steps(root.descriptor(), components, components.size(), O_PATH, 0);
      if (fd < 0) break;
      OpenFile entry(fd);
      auto info = entry.stat();
      if (!info) return system_failure(info.error());
      // Anything but a regular file is answered as none, the same as a missing entry.
      if (!info->regular) return std::optional<OpenFile>{};
      // Reopening through /proc/self/fd reaches the very entry found beneath the root, without
      // resolving the path a second time.
      std::string again = "/proc/self/fd/" + std::to_string(entry.descriptor());
      int readable = open(again.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (readable < 0) return system_failure(system_text(errno));
      return std::optional<OpenFile>(OpenFile(readable));
    }
    case OpenFor::WriteTruncate:
    case OpenFor::WriteKeep: {
      // Opened without truncation and without waiting, checked to be a regular file, and only
      // then emptied.
      fd = open_steps(root.descriptor(), components, components.size(),
                      O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
      if (fd < 0) break;
      OpenFile file(fd);
      auto info = file.stat();
      if (!info) return system_failure(info.error());
      // Unlike Read, something other than a regular file at the name is a failure rather than
      // none.
      if (!info->regular) return system_failure("not a regular file");
      int flags = fcntl(file.descriptor(), F_GETFL);
      // O_NONBLOCK is cleared again so that later writes block as usual.
      if (flags >= 0) fcntl(file.descriptor(), F_SETFL, flags & ~O_NONBLOCK);
      if (mode == OpenFor::WriteTruncate && ftruncate(file.descriptor(), 0) != 0)
        return system_failure(system_text(errno));
      return std::optional<OpenFile>(std::move(file));
    }
  }
  // ENOTDIR means a component that should be a folder is something else, so it counts as missing
  // like ENOENT: "a/b" where "a" is a regular file answers none.
  if (fd == -ENOENT || fd == -ENOTDIR) return std::optional<OpenFile>{};
  auto opened = opened_or_error(fd);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::optional<OpenFile>(std::move(*opened));
}

Result<LookedAt> look_in(const OpenFile& folder, const std::string& name) {
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW examines a link itself; ENOENT and ENOTDIR give the default LookedAt,
  // whose kind is Missing.
  if (fstatat(folder.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return LookedAt{};
    return fail(system_text(errno));
  }
  if (S_ISLNK(info.st_mode)) return LookedAt{.kind = EntryKind::Link};
  if (!S_ISREG(info.st_mode)) return LookedAt{};
  return LookedAt{.kind = EntryKind::Regular, .stat = file_stat_of(info)};
}

Result<FoundEntry> open_regular_in(const OpenFile& folder, const std::string& name) {
  Result<LookedAt> seen = look_in(folder, name);
  if (!seen) return fail(seen.error());
  // Missing and Link are passed on without opening anything.
  if (seen->kind != EntryKind::Regular) return FoundEntry{.kind = seen->kind};
  // Something else may be swapped in after the look: O_NOFOLLOW refuses a link, O_NONBLOCK keeps
  // a pipe from waiting, and the open file is checked again before anything is read from it.
  int fd;
  do {
    fd = openat(folder.descriptor(), name.c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The entry vanished between the look and the open, so it is answered as missing.
    if (errno == ENOENT || errno == ENOTDIR) return FoundEntry{};
    // ELOOP under O_NOFOLLOW: a link was swapped in after the look, so it is reported as Link.
    if (errno == ELOOP) return FoundEntry{.kind = EntryKind::Link};
    return fail(system_text(errno));
  }
  OpenFile file(fd);
  auto opened = file.stat();
  if (!opened) return fail(opened.error());
  // Something other than a regular file was swapped in after the look: answered as missing, the
  // descriptor closing when file is dropped.
  if (!opened->regular) return FoundEntry{};
  // Reads from a regular file never wait anyway; the flag goes so that no file system sees it.
  if (fcntl(fd, F_SETFL, 0) != 0) return fail(system_text(errno));
  // The stat taken from the open descriptor is returned, not the one from the look, so it
  // describes the file that will be read.
  return FoundEntry{.kind = EntryKind::Regular, .readable = ReadableFile{std::move(file), *opened}};
}

namespace {

std::filesystem::file_type type_of_mode(mode_t mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISSOCK(mode)) return file_type::socket;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISBLK(mode)) return file_type::block;
  return file_type::unknown;
}

// A set d_type is taken as it is; DT_UNKNOWN falls through to an fstatat that does not follow
// links, so a link still reports symlink.
std::filesystem::file_type type_of_entry(int folder, const dirent& entry) {
  using std::filesystem::file_type;
  switch (entry.d_type) {
    case DT_REG:
      return file_type::regular;
    case DT_DIR:
      return file_type::directory;
    case DT_LNK:
      return file_type::symlink;
    case DT_FIFO:
      return file_type::fifo;
    case DT_SOCK:
      return file_type::socket;
    case DT_CHR:
      return file_type::character;
    case DT_BLK:
      return file_type::block;
    default:
      break;
  }
  // Some file systems leave the type to a look of its own.
  struct stat info {};
  // A failed look gives unknown for that entry rather than failing the whole listing.
  if (fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return file_type::unknown;
  return type_of_mode(info.st_mode);
}

}  // namespace

Result<std::vector<FolderEntry>> read_folder(const std::filesystem::path& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return fail(system_text(errno));
  std::vector<FolderEntry> entries;
  int error = 0;
  while (true) {
    // Cleared before each readdir because a null answer means both the end of the listing (errno
    // untouched) and a failure (errno set).
    errno = 0;
    dirent* entry = readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // dirfd of the open listing lets type_of_entry look at the entry relative to the same folder,
    // with no path built.
    entries.push_back(FolderEntry{std::string(name), type_of_entry(dirfd(listing), *entry)});
  }
  closedir(listing);
  // The listing is closed first; on a read error the entries gathered so far are dropped.
  if (error != 0) return fail(system_text(error));
  return entries;
}

Status remove_in(const OpenFile& folder, const std::string& name) {
  // Flag 0 removes only non-folders, so a folder fails with the system's text; ENOENT counts as
  // success, so a repeated removal passes.
  if (unlinkat(folder.descriptor(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(system_text(errno));
  return {};
}

BeneathResult<OpenFile> make_folders_beneath(const OpenFile& root,
                                             const std::vector<std::string>& components) {
  // current starts as a copy of the root: the folder in which the first missing component is
  // created.
  int parent = dup(root.descriptor());
  if (parent < 0) return system_failure(system_text(errno));
  OpenFile current(parent);
  // Round i reopens the first i components from the root, e.g. {"a","b"} opens "a" then "a/b", so
  // every folder is resolved beneath the root afresh and only a missing one is made.
  for (size_t i = 1; i <= components.size(); ++i) {
    int fd = open_steps(root.descriptor(), components, i, O_PATH | O_DIRECTORY, 0);
    if (fd == -ENOENT) {
      // Created in the folder already opened beneath the root, so it lands inside even when
      // a link is swapped in meanwhile; a folder made by a concurrent caller is fine.
      if (mkdirat(current.descriptor(), components[i - 1].c_str(), 0755) != 0 && errno != EEXIST)
        return system_failure(system_text(errno));
      // Opened again after mkdirat; should it still fail, for instance because a link leading out
      // was swapped in, opened_or_error reports it.
      fd = open_steps(root.descriptor(), components, i, O_PATH | O_DIRECTORY, 0);
    }
    auto opened = opened_or_error(fd);
    // Escapes or System is passed on as it is; folders made in earlier rounds stay.
    if (!opened) return opened;
    // The move assignment closes the previous folder, so only the deepest one stays open; with no
    // components the copy of the root is returned.
    current = std::move(*opened);
  }
  return current;
}

}  // namespace kavo::platform
