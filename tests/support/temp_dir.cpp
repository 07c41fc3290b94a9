/*
 * Test helpers for files and the environment: a unique temporary folder made with mkdtemp and
 * removed with its contents, whole-file reading and writing, placing a program by hard link or
 * copy, a relative listing of a tree, and an environment variable that is set for a scope and then
 * restored.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kavo::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavo-test-XXXXXX").string();
  // mkdtemp fills in the six X's in place, so the string's buffer becomes the folder's name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into ec and are never thrown, so a destructor cannot throw, and removal is best
  // effort.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner read, write and search permission to each entry and keeps its other bits. The
    // iterator cannot descend into a folder it cannot read.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::set<std::string> tree_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // Throws when the folder cannot be listed. Links to folders are not followed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.insert(std::filesystem::relative(entry.path(), folder).string());
  return names;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void place_program(const std::filesystem::path& program, const std::filesystem::path& at) {
  std::filesystem::create_directories(at.parent_path());
  std::error_code ec;
  // A hard link fails across file systems or when at already exists. The copy then made throws on
  // its own failure.
  std::filesystem::create_hard_link(program, at, ec);
  if (ec) std::filesystem::copy_file(program, at);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string all;
  // One allocation for a regular file; a /proc file or a pipe has no size and grows as read.
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec) all.reserve(size);
  char piece[64 * 1024];
  // The condition also takes the last short piece: read fails on the short read, but gcount is
  // still above zero.
  while (in.read(piece, sizeof piece) || in.gcount() > 0)
    all.append(piece, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return all;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // A variable that is set, even to an empty value, is remembered, so the destructor puts it back
  // instead of removing it.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace kavo::testing
