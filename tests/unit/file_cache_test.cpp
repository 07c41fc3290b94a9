/*
 * Exercises the file cache, a map from relative path to a 64-character hash and a modification
 * time in seconds and nanoseconds. The map is written as compact JSON and read back exactly.
 * file_cache_from_text reports a refusal for broken text, while load_file_cache turns each broken,
 * missing or unreadable case shown here into an empty map. save_file_cache replaces the whole
 * file, drops records dated before 1970, removes temporary files left by interrupted saves, and
 * can lay learnt records over the loaded map. The last tests find the cache beside the executable
 * and drive the cache and download commands through a separate runner process.
 */
#include "services/file_check/file_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::services {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string kCachedHash(64, 'b');

TEST(FileCache, RoundTripKeepsTimesExactly) {
  // Nanoseconds up to 999999999, a key with a blank and a non-ASCII key must all come back
  // unchanged.
  FileCacheMap cache = {
      {"V7Game/a.bin", {kCachedHash, {1700000000, 123456789}}},
      {"V7Game/b c.bin", {std::string(64, '0'), {0, 0}}},
      {"V7Game/ü.bin", {kCachedHash, {4102444800, 999999999}}},
  };
  std::string text = file_cache_to_text(cache);
  EXPECT_EQ(text.find(' '), text.find("b c") + 1);  // compact: the only blank is in the key
  auto back = file_cache_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cache);

  // An empty map writes "{}". The one-record case fixes the exact field names and nesting the
  // writer uses.
  EXPECT_EQ(file_cache_to_text({}), "{}");
  EXPECT_EQ(file_cache_to_text({{"a", {kCachedHash, {1, 2}}}}),
            R"({"a":{"hash":")" + kCachedHash +
                R"(","last_modified":{"secs_since_epoch":1,"nanos_since_epoch":2}}})");
}

TEST(FileCache, FileDatedBefore1970DoesNotStopTheSave) {
  TempDir tmp;
  // The record at -1 seconds is left out of the file rather than failing the save, so only new.bin
  // loads back.
  FileCacheMap cache = {{"old.bin", {kCachedHash, {-1, 0}}}, {"new.bin", {kCachedHash, {5, 6}}}};
  ASSERT_TRUE(save_file_cache(tmp / "file_cache.json", cache));
  FileCacheMap loaded = load_file_cache(tmp / "file_cache.json");
  EXPECT_EQ(loaded, (FileCacheMap{{"new.bin", {kCachedHash, {5, 6}}}}));
}

TEST(FileCache, BrokenFilesLoadAsEmpty) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string h = "\"" + kCachedHash + "\"";
  // Each text is refused by file_cache_from_text and loads as an empty map. Nanoseconds must stay
  // below 1000000000, seconds must fit and must not be negative, the hash must be a string, and a
  // record in array form needs exactly two values.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"array", "[]"},
      {"not json", "{\"a\":"},
      {"record without nanos",
       R"({"a":{"hash":)" + h + R"(,"last_modified":{"secs_since_epoch":1}}})"},
      {"nanos of a whole second",
       R"({"a":{"hash":)" + h +
           R"(,"last_modified":{"secs_since_epoch":1,"nanos_since_epoch":1000000000}}})"},
      {"seconds past the clock",
       R"({"a":{"hash":)" + h +
           R"(,"last_modified":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":0}}})"},
      {"negative seconds",
       R"({"a":{"hash":)" + h +
           R"(,"last_modified":{"secs_since_epoch":-1,"nanos_since_epoch":0}}})"},
      {"hash as number",
       R"({"a":{"hash":1,"last_modified":{"secs_since_epoch":1,"nanos_since_epoch":0}}})"},
      {"record of three values", R"({"a":[)" + h + R"(,[1,0],3]})"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(file_cache_from_text(c.text));
    write_file(tmp / "file_cache.json", c.text);
    EXPECT_TRUE(load_file_cache(tmp / "file_cache.json").empty());
  }
  EXPECT_TRUE(load_file_cache(tmp / "missing.json").empty());
  // A folder in place of the file also loads as empty instead of failing.
  EXPECT_TRUE(load_file_cache(tmp.path()).empty());  // a folder

  // The short form [hash, [secs, nanos]] is accepted and read as the same record.
  auto arrays = file_cache_from_text(R"({"a":[)" + h + R"(,[7,8]]})");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->at("a"), (CachedFileInfo{kCachedHash, {7, 8}}));
}

TEST(FileCache, SaveReplacesWholeAndFailureLeavesOldContent) {
  TempDir tmp;
  fs::path file = tmp / "file_cache.json";
  write_file(file, std::string(10000, 'x'));
  // The 10000 bytes of old text are replaced whole, so the file starts with '{' and no old bytes
  // remain past the new end.
  ASSERT_TRUE(save_file_cache(file, {{"a", {kCachedHash, {1, 2}}}}));
  EXPECT_EQ(load_file_cache(file).size(), 1u);
  EXPECT_EQ(testing::read_file(file).front(), '{');

  write_file(tmp / "not-a-folder", "x");
  // Saving beneath a regular file fails, and the earlier save's text stays exactly as it was
  // written.
  EXPECT_FALSE(save_file_cache(tmp / "not-a-folder/file_cache.json", {}));
  EXPECT_EQ(testing::read_file(file), file_cache_to_text({{"a", {kCachedHash, {1, 2}}}}));
}

// A save killed part-way leaves its temporary file (".file_cache.json." and six letters); the
// next save removes such files, and only those.
TEST(FileCache, ASaveRemovesTheTemporaryFilesOfSavesThatNeverEnded) {
  TempDir tmp;
  fs::path file = tmp / "file_cache.json";
  const std::vector<std::string> leftovers = {".file_cache.json.AbC123", ".file_cache.json.zzzzzz"};
  // Each kept name misses the pattern in one way: five or seven characters instead of six, a
  // hyphen, no leading dot, another base name, or 'x' in place of the dot.
  const std::vector<std::string> others = {".file_cache.json.AbC12",  ".file_cache.json.AbC1234",
                                           ".file_cache.json.AbC-12", "file_cache.json.AbC123",
                                           ".hash-file.json.AbC123",  ".file_cache.jsonxAbC123",
                                           ".settings.ini.AbC123",    "notes.txt"};
  for (const std::string& name : leftovers) write_file(tmp / name, "{\"torn\":");
  for (const std::string& name : others) write_file(tmp / name, "kept");
  ASSERT_TRUE(save_file_cache(file, {{"a", {kCachedHash, {1, 2}}}}));
  EXPECT_EQ(load_file_cache(file).size(), 1u);
  std::set<std::string> want(others.begin(), others.end());
  want.insert("file_cache.json");
  // The tree holds only the kept names and the new cache, so no temporary file of this save
  // remains either.
  EXPECT_EQ(testing::tree_of(tmp.path()), want);
}

// A check saves what it learnt over the records it loaded, without merging them first. The
// loaded records are many, so the text goes out in more than one piece.
TEST(FileCache, LearntRecordsAreSavedOverLoadedOnes) {
  TempDir tmp;
  fs::path file = tmp / "file_cache.json";
  FileCacheMap loaded;
  for (int i = 0; i < 5000; ++i)
    loaded["Data/pack/asset" + std::to_string(i) + ".bin"] = {kCachedHash, {i, 7}};
  loaded["a"] = {kCachedHash, {1, 2}};
  const CachedFileInfo first{std::string(64, 'c'), {5, 6}};
  const CachedFileInfo second{std::string(64, 'd'), {7, 8}};
  const CachedFileInfo added{kCachedHash, {9, 10}};
  const CachedFileInfo before_1970{kCachedHash, {-5, 0}};
  // Each LearntRecord holds a pointer, so every CachedFileInfo must outlive the save. old.bin,
  // dated before 1970, is left out like any such record.
  std::vector<LearntRecord> learnt = {
      {"a", &first}, {"new \"file\".bin", &added}, {"a", &second}, {"old.bin", &before_1970}};
  ASSERT_TRUE(save_file_cache(file, loaded, learnt));

  FileCacheMap expected = loaded;
  expected["a"] = second;  // the later of two learnt records stands
  expected["new \"file\".bin"] = added;
  EXPECT_EQ(load_file_cache(file), expected);
}

TEST(FileCache, CachePathIsBesideTheExecutable) {
  auto path = get_cache_file_path();
  ASSERT_TRUE(path) << path.error();
  // The expected path comes from /proc/self/exe, so this check only works where /proc exists.
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe").parent_path() / "file_cache.json");
}

// The runner is placed in a folder of its own so its cache file is this test's alone.
TEST(FileCache, CommandsAnswerThroughTheRunner) {
  TempDir tmp;
  fs::path exe = tmp / "runner";
  testing::place_program(KAVO_HEADLESS_TESTBED_PATH, exe);
  fs::path cache = tmp / "file_cache.json";
  write_file(cache, "{}");

  testing::HeadlessRunner runner(testing::RunnerOptions{.exe = exe});
  // clear_cache answers null on success and deletes the file.
  EXPECT_EQ(runner.call("clear_cache")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(runner.call("clear_cache")["ok"], nullptr);  // nothing left to delete

  EXPECT_EQ(runner.call("cancel_downloads")["ok"], nullptr);
  EXPECT_EQ(runner.call("get_downloaded_bytes")["ok"], 0);
  EXPECT_EQ(runner.call("reset_download_state")["ok"], nullptr);

  // A folder where the cache file should be cannot be deleted as a file: the system's text.
  fs::create_directories(cache / "inside");
  Json refused = runner.call("clear_cache");
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  // This is the system's message for removing a folder that is not empty. After this refusal the
  // runner must still finish with 0.
  EXPECT_EQ(refused["err"], "Directory not empty");
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace kavo::services
