#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace kavo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// `program` placed at `at` (folders made), for a test that runs it from a folder of its own
// because its log, cache or settings lie beside it: a hard link where the file system allows,
// else a copy. A sanitizer build is about 100 MB, and a copy per test is most of that test's
// cost on a busy machine. Nothing writes to the placed file in place: an update renames over it.
void place_program(const std::filesystem::path& program, const std::filesystem::path& at);

// Every path below `folder`, relative to it (links are listed, not followed): what a test
// compares before and after to see that nothing was created or removed there.
std::set<std::string> tree_of(const std::filesystem::path& folder);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace kavo::testing
