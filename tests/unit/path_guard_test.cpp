/*
 * Tests the game-folder path guard in both resolution modes, the parameter choosing openat2
 * (false) or a plain walk that follows no link (true). The fixture builds a game folder with links
 * planted to the outside, to a dangling target, to a sibling whose name begins with the folder's,
 * and to a folder inside. Each relative path goes through validate_file_path (resolves and creates
 * parents), check_file_path (resolves and creates nothing) by path or through a GameFolder opened
 * once, and ListPathCheck, and all must agree. A way out is a PathFailure::Refused with "Path
 * traversal detected: " text; the system's own errors are PathFailure::System with their text
 * kept. TearDown checks that nothing outside was created or changed.
 */
#include "services/game_files/path_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kavo::services {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree_of;
using testing::write_file;

// The operations on one entry, through the game folder's path or through the folder opened once
// for a run.
struct Operations {
  using Operation = std::function<PathResult<void>(std::string_view)>;
  // Each operation is reduced to success or an error, so one case table can drive both the path
  // and the opened-folder overloads.
  Operation read;
  Operation write;
  Operation remove;
};

// Works for both fs::path and GameFolder; the lambdas keep a reference to folder, so the result
// must not outlive it.
template <class Folder>
Operations operations_on(const Folder& folder) {
  return {
      .read = [&folder](std::string_view relative) -> PathResult<void> {
        // The opened file is dropped; only whether the open succeeded matters.
        auto file = open_game_file_for_read(folder, relative);
        if (!file) return std::unexpected(file.error());
        return {};
      },
      .write = [&folder](std::string_view relative) -> PathResult<void> {
        auto file = open_game_file_for_write(folder, relative, platform::OpenFor::WriteTruncate);
        if (!file) return std::unexpected(file.error());
        return {};
      },
      .remove = [&folder](std::string_view relative) { return remove_game_file(folder, relative); },
  };
}

// A game folder with links planted inside it: one to a folder outside, one dangling to a file
// outside, one to a sibling folder whose name begins with the game folder's, one that stays
// inside.
class PathGuard : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Selects the resolution mode for this run; TearDown sets it back to false.
    platform::use_plain_walk_for_testing(GetParam());
    fs::create_directories(game / "V7Game");
    fs::create_directories(outside / "sub");
    fs::create_directories(tmp.path() / "game2");
    write_file(game / "V7Game/existing.bin", "data");
    write_file(outside / "secret", "secret");
    // "out" leads outside and "dangling" points at a missing file outside. "sib" points at game2,
    // whose path begins with the game folder's, so a plain prefix comparison would wrongly accept
    // it. "inlink" is a relative link that stays inside.
    fs::create_directory_symlink(outside, game / "out");
    fs::create_symlink(outside / "planted", game / "dangling");
    fs::create_directory_symlink(tmp.path() / "game2", game / "sib");
    fs::create_directory_symlink("V7Game", game / "inlink");
    // A FIFO, so reads and writes can be checked never to open it and block.
    ASSERT_EQ(mkfifo((game / "V7Game/pipe").c_str(), 0600), 0);
    // Snapshot of the outside tree, compared in TearDown.
    outside_before = tree_of(outside);
    // Results are fully resolved paths, so expectations are built on the canonical game folder,
    // not on tmp as given.
    real_game = fs::canonical(game);
  }
  void TearDown() override {
    platform::use_plain_walk_for_testing(false);
    EXPECT_EQ(tree_of(outside), outside_before) << "something was created outside";
    EXPECT_EQ(testing::read_file(outside / "secret"), "secret");
    // This file would appear if "sib/x" had been followed into the sibling.
    EXPECT_FALSE(fs::exists(tmp.path() / "game2/x"));
  }

  // The refusals and failures of every operation on one entry, through `on`.
  void expect_refusals_and_failures(const Operations& on);

  TempDir tmp;
  fs::path game = tmp / "game";
  fs::path outside = tmp / "outside";
  fs::path real_game;
  std::set<std::string> outside_before;
};

TEST_P(PathGuard, AnswersResolvedPathsOrRefuses) {
  struct Case {
    std::string name;
    std::string relative;
    std::string want_path;   // relative to the resolved game folder; empty when refused
    std::string want_error;  // a prefix of the refusal's text
  };
  const std::string outside_text = "Path traversal detected: ";
  const std::vector<Case> cases = {
      {"new nested folder", "V7Game/new/deeper/file.bin", "V7Game/new/deeper/file.bin", ""},
      {"a second file in that folder", "V7Game/new/deeper/other.bin", "V7Game/new/deeper/other.bin",
       ""},
      {"existing file", "V7Game/existing.bin", "V7Game/existing.bin", ""},
      {"a new file beside it", "V7Game/new.bin", "V7Game/new.bin", ""},
      {"a new file in the game folder", "top.bin", "top.bin", ""},
      // The plain walk follows no link at all.
      {"link that stays inside", "inlink/existing.bin", GetParam() ? "" : "V7Game/existing.bin",
       GetParam() ? outside_text : ""},
      {"a new file through that link", "inlink/new.bin", GetParam() ? "" : "V7Game/new.bin",
       GetParam() ? outside_text : ""},
      {"dot dot leading back inside", "V7Game/../V7Game/x", "",
       "Path traversal detected: '..' not allowed"},
      {"dot dot leaving", "../outside/secret", "", "Path traversal detected: '..' not allowed"},
      {"absolute", (fs::path("/") / "kavo-guard-test/x/y").string(), "", outside_text},
      {"empty", "", "", outside_text},
      {"empty component", "V7Game//x", "", outside_text},
      {"trailing slash", "V7Game/", "", outside_text},
      {"dot", ".", "", outside_text},
      {"dot component", "V7Game/./x", "", outside_text},
      {"backslash", "V7Game\\..\\..\\x", "", outside_text},
      {"through a link out, deep", "out/a/b/file.bin", "", outside_text},
      {"another file through it", "out/a/b/other.bin", "", outside_text},
      {"through a link out, existing", "out/secret", "", outside_text},
      {"a new file through it", "out/new.bin", "", outside_text},
      {"dangling link out", "dangling", "", outside_text},
      {"link to a sibling with a longer name", "sib/x", "", outside_text},
  };
  // A run's checks beneath the folder opened once answer as the checks that open it each time,
  // and so do a list's checks, which resolve each folder once for the entries that share it.
  GameFolder opened = open_game_folder(game);
  ASSERT_TRUE(opened.root.is_open());
  // ListPathCheck resolves each folder once for the entries that share it; its answers must equal
  // check_file_path on the opened folder.
  ListPathCheck list(opened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks run before validate_file_path in each case, so they see the folder before
    // validate creates any parents; "a second file in that folder" then finds new/deeper already
    // made by the case before it.
    auto before = check_file_path(opened, c.relative);
    auto listed = list.check(c.relative);
    auto result = validate_file_path(game, c.relative);
    ASSERT_EQ(listed.has_value(), before.has_value());
    if (listed) {
      EXPECT_EQ(*listed, *before);
    } else {
      EXPECT_EQ(listed.error().text, before.error().text);
      EXPECT_EQ(listed.error().kind, before.error().kind);
    }
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(*result, real_game / c.want_path);
      ASSERT_TRUE(before) << before.error().text;
      EXPECT_EQ(*before, *result);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().kind, PathFailure::Refused);
      // rfind(prefix, 0) == 0 is a prefix test.
      EXPECT_EQ(result.error().text.rfind(c.want_error, 0), 0u) << result.error().text;
      ASSERT_FALSE(before) << *before;
      EXPECT_EQ(before.error().kind, PathFailure::Refused);
      EXPECT_EQ(before.error().text, result.error().text);
      // Refusals must also match when checking by path instead of through the opened folder.
      auto checked = check_file_path(game, c.relative);
      ASSERT_FALSE(checked) << *checked;
      EXPECT_EQ(checked.error().kind, PathFailure::Refused);
      EXPECT_EQ(checked.error().text, result.error().text);
    }
  }
  // Only validate_file_path created this chain; the checks create nothing.
  EXPECT_TRUE(fs::is_directory(game / "V7Game/new/deeper"));
  // The absolute case must not have created anything at the root.
  EXPECT_FALSE(fs::exists("/kavo-guard-test"));
}

TEST_P(PathGuard, OutsideTextNamesBothPaths) {
  auto result = validate_file_path(game, "out/secret");
  ASSERT_FALSE(result);
  // The text names the resolved target and the resolved game folder, e.g. "<outside>/secret is
  // outside <game>".
  EXPECT_EQ(result.error().text,
            "Path traversal detected: " + (fs::canonical(outside) / "secret").string() +
                " is outside " + real_game.string());
}

TEST_P(PathGuard, CheckingCreatesNothing) {
  auto result = check_file_path(game, "V7Game/missing/dir/file.bin");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, real_game / "V7Game/missing/dir/file.bin");
  EXPECT_FALSE(fs::exists(game / "V7Game/missing"));
}

TEST_P(PathGuard, BaseWithTrailingSlashOrMissing) {
  // A trailing slash on the base is accepted and resolves like the plain path.
  auto with_slash = validate_file_path(game.string() + "/", "V7Game/existing.bin");
  ASSERT_TRUE(with_slash) << with_slash.error().text;
  EXPECT_EQ(*with_slash, real_game / "V7Game/existing.bin");

  auto missing = validate_file_path(tmp / "no-such-game", "V7Game/x");
  ASSERT_FALSE(missing);
  // The folder may come back (a drive plugged in again): a failure, not a refusal.
  EXPECT_EQ(missing.error().kind, PathFailure::System);
  // The base is missing, so nothing can be resolved and nothing is created.
  EXPECT_EQ(missing.error().text, "Failed to canonicalize base path: No such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "no-such-game"));
}

TEST_P(PathGuard, ReadsOnlyRegularFilesInside) {
  auto file = open_game_file_for_read(game, "V7Game/existing.bin");
  // Outer failure means refused or failed; an empty inner handle means nothing to read.
  ASSERT_TRUE(file && *file) << (file ? "missing" : file.error().text);
  char buffer[16];
  auto got = (*file)->read(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "data");

  // A pipe or a folder counts as missing and is never opened (a pipe would block).
  for (const char* relative : {"V7Game/pipe", "V7Game", "V7Game/none.bin"}) {
    SCOPED_TRACE(relative);
    auto none = open_game_file_for_read(game, relative);
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(*none);
  }
  auto escaped = open_game_file_for_read(game, "out/secret");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind, PathFailure::Refused);
  EXPECT_EQ(escaped.error().text.rfind("Path traversal detected: ", 0), 0u);
}

TEST_P(PathGuard, WritesOnlyInside) {
  {
    auto file =
        open_game_file_for_write(game, "V7Game/new/f.bin", platform::OpenFor::WriteTruncate);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write_all("abcdef"));
  }
  {
    auto file = open_game_file_for_write(game, "V7Game/new/f.bin", platform::OpenFor::WriteKeep);
    ASSERT_TRUE(file) << file.error().text;
    auto info = file->stat();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 6u);
  }
  {
    auto file =
        open_game_file_for_write(game, "V7Game/new/f.bin", platform::OpenFor::WriteTruncate);
    ASSERT_TRUE(file) << file.error().text;
  }
  EXPECT_EQ(testing::read_file(game / "V7Game/new/f.bin"), "");

  // Links out, the dangling link, the sibling and the pipe are all refused or fail for writes.
  for (const char* relative : {"out/new/f.bin", "out/secret", "dangling", "sib/x", "V7Game/pipe"}) {
    SCOPED_TRACE(relative);
    auto file = open_game_file_for_write(game, relative, platform::OpenFor::WriteTruncate);
    EXPECT_FALSE(file);
  }
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

// A way out is the guard's refusal whichever operation meets it (the download gives up on a
// refusal and retries anything else); the system's own failures keep their text and are none.
// The same through the folder opened once.
TEST_P(PathGuard, EveryOperationRefusesAWayOutAndPassesOnTheSystemsFailures) {
  GameFolder opened = open_game_folder(game);
  ASSERT_TRUE(opened.root.is_open());
  // The two runs share one tree, so the fixture's file and the dangling link, which the last case
  // removes, are put back before the next run.
  for (const Operations& on : {operations_on(game), operations_on(opened)}) {
    expect_refusals_and_failures(on);
    write_file(game / "V7Game/existing.bin", "data");
    fs::create_symlink(outside / "planted", game / "dangling");
  }
}

// A game folder that could not be opened for the run: every operation opens it itself and fails
// as it does through the path.
TEST_P(PathGuard, AFolderThatCouldNotBeOpenedFailsEachOperationAsThePathDoes) {
  const fs::path missing = tmp / "no-such-game";
  GameFolder unopened = open_game_folder(missing);
  EXPECT_FALSE(unopened.root.is_open());
  Operations by_path = operations_on(missing);
  Operations by_folder = operations_on(unopened);
  for (const char* relative : {"V7Game/x", "a/b/c.bin", "x"}) {
    SCOPED_TRACE(relative);
    // Pointer-to-member loop runs read, write and remove in turn on both sides.
    for (auto member : {&Operations::read, &Operations::write, &Operations::remove}) {
      PathResult<void> want = (by_path.*member)(relative);
      PathResult<void> got = (by_folder.*member)(relative);
      ASSERT_FALSE(want);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, want.error().kind);
      EXPECT_EQ(got.error().text, want.error().text);
      EXPECT_EQ(got.error().text, "Failed to canonicalize base path: No such file or directory");
    }
    auto checked = check_file_path(unopened, relative);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "Failed to canonicalize base path: No such file or directory");
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Drives one operation table through refusals, system failures and successes, with the expected
// outcome picked by want_error.
void PathGuard::expect_refusals_and_failures(const Operations& on) {
  const Operations::Operation& read = on.read;
  const Operations::Operation& write = on.write;
  const Operations::Operation& remove = on.remove;
  using Operation = Operations::Operation;
  const std::string refused = "Path traversal detected: ";
  struct Case {
    std::string name;
    // A reference to one of on's members, which lives for the whole call.
    const Operation& operation;
    std::string relative;
    std::string want_error;  // empty: done; the refusal's prefix, or the whole text otherwise
  };
  const std::vector<Case> cases = {
      {"read through a link out", read, "out/secret", refused},
      {"read through a link to a sibling", read, "sib/x", refused},
      {"read a dangling link out", read, "dangling", refused},
      // The plain walk follows no link at all.
      {"read through a link inside", read, "inlink/existing.bin", GetParam() ? refused : ""},
      {"write below a link out", write, "out/sub/new.bin", refused},
      {"write through a link out", write, "out/secret", refused},
      {"write a dangling link out", write, "dangling", refused},
      // Opened without waiting for a reader, which the system refuses.
      {"write onto a pipe", write, "V7Game/pipe", "No such device or address"},
      {"write onto a folder", write, "V7Game", "Is a directory"},
      {"write below a file", write, "V7Game/existing.bin/x",
       "Failed to create parent directory: Not a directory"},
      {"remove through a link out", remove, "out/secret", refused},
      {"remove through a link to a sibling", remove, "sib/x", refused},
      {"remove a dangling link: the link itself goes", remove, "dangling", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathResult<void> done = c.operation(c.relative);
    // Empty means success; the refusal prefix also needs the text to name the resolved game
    // folder; anything else must be the exact system text.
    if (c.want_error.empty()) {
      EXPECT_TRUE(done) << done.error().text;
    } else if (c.want_error == refused) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, PathFailure::Refused) << done.error().text;
      EXPECT_TRUE(done.error().text.starts_with(refused)) << done.error().text;
      EXPECT_NE(done.error().text.find(" is outside " + real_game.string()), std::string::npos)
          << done.error().text;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, PathFailure::System);
      EXPECT_EQ(done.error().text, c.want_error);
    }
  }
  // Removing the dangling link takes the link itself, not its missing target.
  EXPECT_FALSE(fs::is_symlink(game / "dangling"));
}

TEST_P(PathGuard, ConcurrentCallersShareNewFolders) {
  std::vector<std::jthread> threads;
  std::vector<std::string> errors(16);
  for (size_t i = 0; i < errors.size(); ++i) {
    // Sixteen threads create the same nested chain at once; a folder made concurrently by another
    // thread must not make a caller fail.
    threads.emplace_back([&, i] {
      auto result = validate_file_path(game, "V7Game/a/b/c/d/f" + std::to_string(i));
      if (!result) errors[i] = result.error().text;
    });
  }
  // Clearing the vector joins every jthread before errors is read.
  threads.clear();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  EXPECT_TRUE(fs::is_directory(game / "V7Game/a/b/c/d"));
}

// Names the runs "openat2" for false and "walk" for true.
INSTANTIATE_TEST_SUITE_P(Resolution, PathGuard, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
}  // namespace kavo::services
