#include "services/game_files/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <utility>
#include <vector>

namespace kavo::services {
namespace {

// Fetched once: naming the digest anew at every start makes OpenSSL 3 look it up in its
// provider store under a lock, which the hashing threads would take for every file.
const EVP_MD* sha256_md() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // Only allocation can fail here; running out of memory is not a state we recover from.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, sha256_md(), nullptr) != 1)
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
  EVP_DigestInit_ex(state_->context, sha256_md(), nullptr);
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
  Result<platform::OpenFile> file = platform::open_regular_file(path);
  if (!file) return fail("Failed to open file: " + file.error());
  return digest_open_file(*file);
}

Result<std::string> calculate_open_file_hash(const platform::OpenFile& file) {
  Result<FileDigest> digest = digest_open_file(file);
  if (!digest) return fail(digest.error());
  return std::move(digest->hash);
}

Result<FileDigest> digest_open_file(const platform::OpenFile& file) {
  // One buffer per thread: the check hashes thousands of files on every pool thread, and a
  // fresh 1 MiB allocation per file would cost more than a small file's hashing.
  // The digest state too: making and freeing one per file costs OpenSSL allocations, and
  // finish_hex leaves it ready for the next file.
  thread_local std::vector<char> buffer(kHashReadSize);
  thread_local Sha256 hasher;
  uint64_t size = 0;
  for (;;) {
    Result<size_t> got = file.read(buffer);
    if (!got) {
      (void)hasher.finish_hex();  // starts afresh for the next file
      return fail("Failed to read: " + got.error());
    }
    if (*got == 0) break;
    // A file that fills the first read is worth a larger read-ahead; for the many small files
    // of a game the advice would only cost a system call.
    if (size == 0 && *got == buffer.size()) file.advise_sequential();
    size += *got;
    hasher.update(std::string_view(buffer.data(), *got));
  }
  return FileDigest{hasher.finish_hex(), size};
}

}  // namespace kavo::services
