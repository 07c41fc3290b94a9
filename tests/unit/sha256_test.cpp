// The SHA-256 helper against known digests and coreutils' sha256sum, and its refusals of
// things that are not regular files.

#include "services/game_files/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using services::calculate_file_hash;
using services::sha256_hex;

// Bytes that differ at every position, so a piece hashed twice or skipped changes the digest.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string sha256sum_of(const fs::path& file, const fs::path& output) {
  Result<int> code = run_program({"sha256sum", file.string()}, {.output = output});
  EXPECT_TRUE(code.has_value() && *code == 0);
  return read_file(output).substr(0, 64);
}

TEST(Sha256Test, KnownDigestsAndStreamingInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Fed in uneven pieces it gives the same digest, and the hasher starts over after finishing.
  std::string bytes = patterned(3 * 1000 * 1000 + 7);
  services::Sha256 hasher;
  for (size_t at = 0; at < bytes.size(); at += 65537)
    hasher.update(std::string_view(bytes).substr(at, 65537));
  EXPECT_EQ(hasher.finish_hex(), sha256_hex(bytes));
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256Test, FilesOfEverySizeAroundTheReadSizeMatchSha256sum) {
  TempDir temp;
  const size_t mib = services::kHashReadSize;
  struct Case {
    const char* name;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"empty", 0},
      {"one byte", 1},
      {"one read less one", mib - 1},
      {"one read", mib},
      {"one read and one", mib + 1},
      {"several reads", 3 * mib + 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = temp / "data.bin";
    write_file(file, patterned(c.size));
    Result<std::string> digest = calculate_file_hash(file);
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, sha256sum_of(file, temp / "sum.txt"));
  }
}

TEST(Sha256Test, WhatIsNoRegularFileFailsToOpenWithoutWaiting) {
  TempDir temp;
  fs::create_directories(temp / "folder");
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing", temp / "missing.bin", "Failed to open file: No such file or directory"},
      {"folder", temp / "folder", "Failed to open file: Is a directory"},
      // No writer ever opens this pipe: a plain open would wait for ever.
      {"pipe", temp / "pipe", "Failed to open file: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> digest = calculate_file_hash(c.path);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error(), c.want);
  }
}

}  // namespace
}  // namespace kavo::testing
