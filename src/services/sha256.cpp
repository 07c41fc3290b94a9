#include "services/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace kavo::services {
namespace {

std::string system_text(int error) {
  return std::strerror(error);
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // Only allocation can fail here; running out of memory is not a state we recover from.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

Result<std::string> calculate_file_hash(const std::filesystem::path& path) {
  Result<FileDigest> digest = digest_file(path);
  if (!digest) return fail(digest.error());
  return std::move(digest->hash);
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a pipe never waits for a writer; it is refused just below.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail("Failed to open file: " + system_text(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail("Failed to open file: " + system_text(errno));
  if (S_ISDIR(info.st_mode)) return fail("Failed to open file: " + system_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("Failed to open file: not a regular file");
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  return digest_descriptor(file.fd);
}

Result<std::string> calculate_descriptor_hash(int fd) {
  Result<FileDigest> digest = digest_descriptor(fd);
  if (!digest) return fail(digest.error());
  return std::move(digest->hash);
}

Result<FileDigest> digest_descriptor(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread: the check hashes thousands of files on every pool thread, and a
  // fresh 1 MiB allocation per file would cost more than a small file's hashing.
  thread_local std::vector<char> buffer(kHashReadSize);
  Sha256 hasher;
  uint64_t size = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read: " + system_text(errno));
    }
    if (got == 0) break;
    size += static_cast<uint64_t>(got);
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return FileDigest{hasher.finish_hex(), size};
}

}  // namespace kavo::services
