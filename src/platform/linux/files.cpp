#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/system_calls.h"

namespace kavo::platform {
namespace {

using linux_calls::system_text;
using linux_calls::write_all;

// Closes a descriptor once, on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, answering the system's error of the close (it can report a failed write).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::filesystem::path replacement_target(const std::filesystem::path& path, AtLink at_link) {
  std::error_code ec;
  if (at_link == AtLink::ReplaceLink || !std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target;
}

// The mode of a file made for others to read; the umask takes away what the user wants kept.
constexpr mode_t kPublishedFileMode = 0666;
// A temporary file's name: its file's name behind a dot, a dot and this many random letters.
constexpr size_t kTemporarySuffixLength = 6;
// Names tried before giving up when every one was taken.
constexpr int kTemporaryNameAttempts = 100;

struct Temporary {
  int fd = -1;
  std::string name;
};

// Letters for a temporary file's name. Only their differing matters (the file is created
// exclusively and another name tried when one is taken), so without the random source a
// counter does.
std::string temporary_suffix() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  std::array<unsigned char, kTemporarySuffixLength> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(bytes.size())) {
    uint64_t n = counter.fetch_add(1);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(n % kLetters.size());
      n /= kLetters.size();
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kLetters[b % kLetters.size()];
  return suffix;
}

// Whether `entry` is a temporary file made for `name` by create_temporary.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  const size_t head = name.size() + 2;
  if (entry.size() != head + kTemporarySuffixLength || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[head - 1] != '.')
    return false;
  for (char c : entry.substr(head)) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) return false;
  }
  return true;
}

// Removes the temporary files of `name` in the folder `dir` (opened to read), which the
// caller has locked: any found now were left by a replacement that never ended.
void remove_temporaries(int dir, const std::string& name) {
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(entries)) {
    if (is_temporary_of(entry->d_name, name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& leftover : leftovers) ::unlinkat(dir, leftover.c_str(), 0);
}

// A new, empty file beside `name` in the folder `dir`, created with `mode` under the umask.
// It is created exclusively under a name of its own, so nothing already there is opened.
Result<Temporary> create_temporary(int dir, const std::string& name, mode_t mode) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && error == EEXIST; ++attempt) {
    std::string temp = "." + name + "." + temporary_suffix();
    int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{fd, std::move(temp)};
    error = errno == EINTR ? EEXIST : errno;
  }
  return fail(system_text(error));
}

// The bytes of the regular file at `path`, or the errno of the failure (-1: not a regular file).
Result<std::string> read_regular_file(const std::filesystem::path& path, int& error) {
  error = 0;
  // Non-blocking open, so a pipe at the path cannot stall the caller.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    error = errno;
    return fail(system_text(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(system_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");

  // Read straight into room for the size the file has now, and one byte more to see its end in
  // the same call; a file that grows meanwhile is read on in larger steps. The room is not
  // cleared first: the read fills it, and the text ends where the reading did.
  std::string bytes;
  size_t room = static_cast<size_t>(info.st_size) + 1;
  int read_error = 0;
  bool ended = false;
  while (!ended && read_error == 0) {
    size_t filled = bytes.size();
    bytes.resize_and_overwrite(room, [&](char* data, size_t size) {
      while (filled < size) {
        ssize_t n = ::read(fd.get(), data + filled, size - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          read_error = errno;
          break;
        }
        if (n == 0) {
          ended = true;
          break;
        }
        filled += static_cast<size_t>(n);
      }
      return filled;
    });
    room *= 2;
  }
  if (read_error != 0) return fail(system_text(read_error));
  return bytes;
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int error = 0;
  return read_regular_file(path, error);
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  int error = 0;
  auto bytes = read_regular_file(path, error);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (error == ENOENT) return std::optional<std::string>();
  return fail(bytes.error());
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    ReplaceOptions options) {
  return replace_file_with(
      path, [bytes](const PieceWriter& write) { return write(bytes); }, options);
}

Status replace_file_with(const std::filesystem::path& path,
                         const std::function<Status(const PieceWriter&)>& produce,
                         ReplaceOptions options) {
  std::filesystem::path target = replacement_target(path, options.at_link);
  std::filesystem::path folder = target.parent_path();
  // Locking and listing the folder needs it opened to read.
  const int access = options.remove_leftovers ? O_RDONLY : O_PATH;
  OpenFile dir(::open(folder.empty() ? "." : folder.c_str(), access | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return fail(system_text(errno));
  const std::string name = target.filename().string();
  if (options.remove_leftovers) {
    // Held until the folder is closed, when this replacement has ended.
    while (::flock(dir.descriptor(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(system_text(errno));
    }
    remove_temporaries(dir.descriptor(), name);
  }
  return replace_in_folder(dir, name, produce, options);
}

Status replace_in_folder(const OpenFile& folder, const std::string& name,
                         const std::function<Status(const PieceWriter&)>& produce,
                         ReplaceOptions options) {
  const int dir = folder.descriptor();
  // Exact bits to give the new file; none leaves the creation mode under the umask.
  std::optional<mode_t> mode = options.new_file_mode;
  if (struct stat info{}; mode && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(info.st_mode))
    mode = info.st_mode & 07777;

  Result<Temporary> temp = create_temporary(dir, name, mode ? 0600 : kPublishedFileMode);
  if (!temp) return fail(temp.error());
  Descriptor fd(temp->fd);
  auto written = [&]() -> Status {
    if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(system_text(errno));
    PieceWriter write = [&fd](std::string_view piece) { return write_all(fd.get(), piece); };
    if (Status made = produce(write); !made) return made;
    if (options.durable && ::fsync(fd.get()) != 0) return fail(system_text(errno));
    if (int error = fd.close(); error != 0) return fail(system_text(error));
    // The rename replaces whatever is at the name, a link itself rather than its target.
    if (::renameat(dir, temp->name.c_str(), dir, name.c_str()) != 0)
      return fail(system_text(errno));
    return {};
  }();
  if (!written) {
    ::unlinkat(dir, temp->name.c_str(), 0);
    return written;
  }
  // Make the rename itself durable; the content is already safe if this fails.
  if (!options.durable) return {};
  if (int synced = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); synced >= 0) {
    ::fsync(synced);
    ::close(synced);
  }
  return {};
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::string_view bytes) const {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return fail(system_text(errno));
  return {};
}

Result<std::uint64_t> AppendFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(system_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<AppendFile::Standing> AppendFile::standing(const std::filesystem::path& path) const {
  struct stat open_info {};
  if (::fstat(fd_, &open_info) != 0) return fail(system_text(errno));
  Standing standing{.size = static_cast<std::uint64_t>(open_info.st_size),
                    .linked = open_info.st_nlink > 0};
  struct stat path_info {};
  if (::stat(path.c_str(), &path_info) == 0)
    standing.at_path = path_info.st_dev == open_info.st_dev && path_info.st_ino == open_info.st_ino;
  else if (errno != ENOENT && errno != ENOTDIR)
    return fail(system_text(errno));
  return standing;
}

Status AppendFile::lock() const {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(system_text(errno));
  }
  return {};
}

void AppendFile::unlock() const {
  ::flock(fd_, LOCK_UN);
}

}  // namespace kavo::platform
