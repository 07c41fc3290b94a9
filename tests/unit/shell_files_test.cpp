// File access of the page through the shell: only beneath $APP (read and write) and $RESOURCE
// (read), against real files in temporary folders with links planted inside and outside.

#include "shell_calls/shell_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "bridge/reply.h"
#include "platform/beneath.h"
#include "shell_calls/shell_calls.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

namespace kavo::shell_calls {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::tree_of;
using testing::write_file;

// $APP and $RESOURCE in a temporary folder, beside a folder "outside" that nothing may reach.
// Parameter: the plain walk that follows no link (kernels without openat2) or openat2.
class ShellFiles : public ::testing::TestWithParam<bool> {
 protected:
  // Selects the walk before any call so each test runs on the chosen one. The tree gives every
  // refusal case a real target: links out of $APP to a file, a folder and a missing file, a link
  // from $RESOURCE into $APP, a relative link that stays inside, and a FIFO.
  void SetUp() override {
    platform::use_plain_walk_for_testing(GetParam());
    fs::create_directories(folders.app / "notes");
    fs::create_directories(folders.resource / "docs");
    fs::create_directories(outside / "sub");
    write_file(folders.app / "notes/today.txt", "Grüße");
    write_file(folders.resource / "docs/readme.txt", "read me");
    write_file(outside / "secret", "secret");
    // An absolute link to a real file outside. Reading or writing through it must fail with "Path
    // escapes the folder" and never reach the secret, which TearDown checks is unchanged.
    fs::create_symlink(outside / "secret", folders.app / "secret-link");
    fs::create_directory_symlink(outside, folders.app / "out");
    // The target does not exist, so a write that followed this link would create outside/planted.
    // TearDown's tree comparison would catch that file.
    fs::create_symlink(outside / "planted", folders.app / "dangling");
    // Links the read-only folder to the writable one, so a path under $RESOURCE must not become a
    // way into $APP.
    fs::create_directory_symlink(folders.app, folders.resource / "to-app");
    // A relative target that resolves inside $APP. Only the openat2 run expects to read through
    // it.
    fs::create_symlink("notes/today.txt", folders.app / "inside-link");
    // A FIFO that no writer ever opens. Reads and writes of it must fail instead of blocking.
    ASSERT_EQ(mkfifo((folders.app / "pipe").c_str(), 0600), 0);
    // Snapshot of every path under outside once the setup is done. TearDown compares against it,
    // so any test that creates something there fails.
    outside_before = tree_of(outside);
  }
  void TearDown() override {
    // Puts the walk choice back to false so that later tests in the same binary do not inherit the
    // plain walk.
    platform::use_plain_walk_for_testing(false);
    EXPECT_EQ(tree_of(outside), outside_before) << "something was created outside";
    EXPECT_EQ(read_file(outside / "secret"), "secret");
  }

  // Passes the path the way the page sends it, as a JSON object with a "path" key, and resolves it
  // against this fixture's folders.
  Result<Json> read(const std::string& path) {
    return shell_read_text_file(Json{{"path", path}}, folders);
  }
  Result<Json> write(const std::string& path, const std::string& contents) {
    return shell_write_text_file(Json{{"path", path}, {"contents", contents}}, folders);
  }

  // Declared before folders and outside because members are initialised in declaration order, and
  // both are built from tmp.
  TempDir tmp;
  // The first path is $APP and the second is $RESOURCE, as the tests' use of folders.app and
  // folders.resource shows.
  ShellFolders folders{tmp / "config/brightfold-quellmoor", tmp / "bin/resources"};
  fs::path outside = tmp / "outside";
  std::set<std::string> outside_before;
};

TEST_P(ShellFiles, ReadsAndWritesBeneathTheirFolders) {
  auto today = read("$APP/notes/today.txt");
  ASSERT_TRUE(today.has_value()) << today.error();
  EXPECT_EQ(*today, "Grüße");
  auto readme = read("$RESOURCE/docs/readme.txt");
  ASSERT_TRUE(readme.has_value()) << readme.error();
  EXPECT_EQ(*readme, "read me");

  // The missing parents new/ and deeper/ are created by the write itself. A successful write
  // answers JSON null, not the contents.
  auto written = write("$APP/new/deeper/settings.json", R"({"a":1})");
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(written->is_null());
  EXPECT_EQ(read_file(folders.app / "new/deeper/settings.json"), R"({"a":1})");
  // Rewriting replaces the whole content.
  ASSERT_TRUE(write("$APP/new/deeper/settings.json", "x").has_value());
  EXPECT_EQ(read("$APP/new/deeper/settings.json").value_or(Json()), "x");
  // Empty contents are a valid write and read back as an empty string, not as an error.
  ASSERT_TRUE(write("$APP/empty.txt", "").has_value());
  EXPECT_EQ(read("$APP/empty.txt").value_or(Json()), "");

  // GetParam() false is the Openat2 run, following the names given at the instantiation below.
  if (!GetParam()) {
    // openat2 follows a link while it stays inside; the plain walk refuses every link.
    auto through_link = read("$APP/inside-link");
    ASSERT_TRUE(through_link.has_value()) << through_link.error();
    EXPECT_EQ(*through_link, "Grüße");
  }
}

TEST_P(ShellFiles, TheAppFolderIsMadeOnTheFirstWriteForItsOwnerOnly) {
  // Removes $APP entirely. The read then fails with the system's own "No such file or directory"
  // text, and the first write has to create the folder itself.
  fs::remove_all(folders.app);
  auto missing = read("$APP/notes/today.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to read \"$APP/notes/today.txt\": No such file or directory");

  ASSERT_TRUE(write("$APP/first.txt", "hello").has_value());
  // Only the permission bits are compared. owner_all is 0700, so group and others get nothing.
  EXPECT_EQ(fs::status(folders.app).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(read_file(folders.app / "first.txt"), "hello");
  // Recreated for the teardown's links.
  fs::create_directories(folders.app);
}

// Each case runs once as a read and once as a write. want holds the read's expected text, and the
// loop derives the write's text from it.
TEST_P(ShellFiles, RefusesEverythingOutsideTheFolders) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // the error text, or its start when it ends in "..."
  };
  const std::string outside_text =
      "Path not allowed: only files under $APP/ and $RESOURCE/ can be reached: ";
  // Three kinds of refusal: a path that does not start with exactly "$APP/" or "$RESOURCE/" gets
  // the generic text, bad components are refused before any file is touched, and links that lead
  // out are refused during the walk with "Path escapes the folder".
  const std::vector<Case> cases = {
      {"absolute path", (outside / "secret").string(),
       outside_text + "\"" + (outside / "secret").string() + "\""},
      {"system file", "/etc/passwd", outside_text + "\"/etc/passwd\""},
      {"file address", "file:///etc/passwd", outside_text + "\"file:///etc/passwd\""},
      {"home folder", "~/.ssh/id_ed25519", outside_text + "\"~/.ssh/id_ed25519\""},
      {"placeholder alone", "$APP", outside_text + "\"$APP\""},
      {"placeholder in lower case", "$app/notes/today.txt", outside_text + "..."},
      {"placeholder without $", "APP/notes/today.txt", outside_text + "..."},
      {"longer placeholder", "$APPDATA/notes/today.txt", outside_text + "..."},
      {"another placeholder", "$HOME/x", outside_text + "..."},
      {"relative path", "notes/today.txt", outside_text + "..."},
      {"climb out of $APP", "$APP/../outside/secret",
       "Path not allowed: '..' is not allowed: \"$APP/../outside/secret\""},
      {"climb out later", "$APP/notes/../../outside/secret", "Path not allowed: '..' is not..."},
      {"from $RESOURCE into $APP", "$RESOURCE/../../config/brightfold-quellmoor/notes/today.txt",
       "Path not allowed: '..' is not..."},
      {"empty component", "$APP//notes/today.txt",
       "Path not allowed: empty and '.' components are not allowed: \"$APP//notes/today.txt\""},
      {"dot component", "$APP/./notes/today.txt", "Path not allowed: empty and '.' ..."},
      {"the folder itself", "$APP/", "Path not allowed: empty and '.' ..."},
      {"trailing slash", "$APP/notes/", "Path not allowed: empty and '.' ..."},
      {"backslash", "$APP/notes\\..\\..\\outside", "Path not allowed: backslashes and NUL ..."},
      {"NUL", std::string("$APP/notes/today.txt\0.png", 26), "Path not allowed: backslashes..."},
      {"not UTF-8", "$APP/\xff", "Path not allowed: not UTF-8: ..."},
      {"huge path", "$APP/" + std::string(5000, 'a'),
       "Path not allowed: longer than 1024 bytes..."},
      {"link to a file outside", "$APP/secret-link",
       "Failed to read \"$APP/secret-link\": Path escapes the folder"},
      {"through a folder link outside", "$APP/out/secret",
       "Failed to read \"$APP/out/secret\": Path escapes the folder"},
      {"from $RESOURCE through a link", "$RESOURCE/to-app/notes/today.txt",
       "Failed to read \"$RESOURCE/to-app/notes/today.txt\": Path escapes the folder"},
      {"a pipe", "$APP/pipe", "Failed to read \"$APP/pipe\": no such file"},
      {"a folder", "$APP/notes", "Failed to read \"$APP/notes\": no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes use the content "planted". If any of them succeeded outside, TearDown's comparison of
    // outside would report it.
    for (bool writing : {false, true}) {
      auto answer = writing ? write(c.path, "planted") : read(c.path);
      ASSERT_FALSE(answer.has_value()) << (writing ? "written" : "read");
      std::string want = c.want;
      // The walk's errors name the operation, so the read's text becomes the write's text by
      // swapping only the verb.
      if (writing && want.starts_with("Failed to read"))
        want.replace(0, std::string_view("Failed to read").size(), "Failed to write");
      // A folder and a FIFO fail differently when written. The folder gives the system's "Is a
      // directory" text, and for the pipe only the prefix is fixed.
      if (writing && c.name == "a folder") want = "Failed to write \"$APP/notes\": Is a directory";
      if (writing && c.name == "a pipe") want = "Failed to write \"$APP/pipe\": ...";
      // Writing under $RESOURCE is refused before the path is walked, so this link case gets the
      // read-only text instead of the escape text.
      if (writing && c.name == "from $RESOURCE through a link")
        want = "Path not allowed: $RESOURCE is read only: ...";
      // A trailing "..." in want makes the check a prefix match. The three dots are cut off before
      // comparing.
      if (want.ends_with("..."))
        EXPECT_TRUE(answer.error().starts_with(want.substr(0, want.size() - 3))) << answer.error();
      else
        EXPECT_EQ(answer.error(), want);
    }
  }
  // Dangling links leading out are not created through either.
  auto dangling = write("$APP/dangling", "planted");
  // Only the write side applies here. Following these links would create outside/planted or
  // outside/sub/new.txt; both writes are refused, and TearDown confirms that neither file
  // appeared.
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), "Failed to write \"$APP/dangling\": Path escapes the folder");
  auto below_link = write("$APP/out/sub/new.txt", "planted");
  ASSERT_FALSE(below_link.has_value());
  EXPECT_EQ(below_link.error(),
            "Failed to write \"$APP/out/sub/new.txt\": Path escapes the folder");
}

TEST_P(ShellFiles, TheResourceFolderIsReadOnly) {
  // Refused even though the file exists. The next lines show that its contents stay as they were
  // and that a new file is not created either.
  auto answer = write("$RESOURCE/docs/readme.txt", "changed");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "Path not allowed: $RESOURCE is read only: \"$RESOURCE/docs/readme.txt\"");
  EXPECT_EQ(read_file(folders.resource / "docs/readme.txt"), "read me");
  EXPECT_FALSE(write("$RESOURCE/launcher", "#!/bin/sh").has_value());
  EXPECT_FALSE(fs::exists(folders.resource / "launcher"));
}

TEST_P(ShellFiles, SizesAreBoundedAndTextMustBeUtf8) {
  ShellLimits limits;
  // A bound of 1000 is inclusive: 1001 bytes are refused before any file is created, and exactly
  // 1000 bytes are accepted.
  limits.max_file_bytes = 1000;
  auto big_write = shell_write_text_file(
      Json{{"path", "$APP/big.txt"}, {"contents", std::string(1001, 'b')}}, folders, limits);
  ASSERT_FALSE(big_write.has_value());
  EXPECT_EQ(big_write.error(),
            "Failed to write \"$APP/big.txt\": the contents are larger than 1000 bytes");
  EXPECT_FALSE(fs::exists(folders.app / "big.txt"));
  EXPECT_TRUE(
      shell_write_text_file(Json{{"path", "$APP/big.txt"}, {"contents", std::string(1000, 'b')}},
                            folders, limits)
          .has_value());

  // Written directly, bypassing the write bound, so only the read-side size check can refuse it.
  write_file(folders.app / "huge.txt", std::string(1001, 'h'));
  auto big_read = shell_read_text_file(Json{{"path", "$APP/huge.txt"}}, folders, limits);
  ASSERT_FALSE(big_read.has_value());
  EXPECT_EQ(big_read.error(),
            "Failed to read \"$APP/huge.txt\": the file is larger than 1000 bytes");

  // The length is given explicitly. These bytes are not valid UTF-8, so the read is refused with
  // that reason and a detail that follows.
  write_file(folders.app / "binary.bin", std::string("PK\x03\x04\xff\xfe", 6));
  auto binary = read("$APP/binary.bin");
  ASSERT_FALSE(binary.has_value());
  EXPECT_TRUE(binary.error().starts_with(
      "Failed to read \"$APP/binary.bin\": the file is not UTF-8 text: "))
      << binary.error();
}

// Goes through run_shell_service, which dispatches by function name, so the errors come from its
// argument decoding. No case ever writes $APP/x.
TEST_P(ShellFiles, ArgumentsOfTheWrongKindAreRefused) {
  struct Case {
    std::string name;
    std::string function;
    Json args;
    std::string want;
  };
  // An array has no keys, so it is reported as a missing "path", the key that is checked before
  // "contents".
  const std::vector<Case> cases = {
      {"no path", "fs.readTextFile", Json::object(),
       "invalid args `path` for command `fs.readTextFile`: command fs.readTextFile missing "
       "required key path"},
      {"path is a number", "fs.readTextFile", Json{{"path", 5}},
       "invalid args `path` for command `fs.readTextFile`: invalid type: integer `5`, expected a "
       "string"},
      {"no contents", "fs.writeTextFile", Json{{"path", "$APP/x"}},
       "invalid args `contents` for command `fs.writeTextFile`: command fs.writeTextFile missing "
       "required key contents"},
      {"arguments not an object", "fs.writeTextFile", Json::array({"$APP/x", "y"}),
       "invalid args `path` for command `fs.writeTextFile`: command fs.writeTextFile missing "
       "required key path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run_shell_service(c.function, c.args, folders);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
  }
  EXPECT_FALSE(fs::exists(folders.app / "x"));
}

// Every TEST_P in this fixture runs twice. The parameter true is named PlainWalk and false is
// named Openat2.
INSTANTIATE_TEST_SUITE_P(Walks, ShellFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainWalk" : "Openat2"; });

TEST(ShellFolders, MapTheDataFolderAndTheResourceFolder) {
  TempDir tmp;
  // ScopedEnv sets XDG_CONFIG_HOME only for this test. $APP is taken from it, and $RESOURCE is the
  // resources folder next to the running executable.
  testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
  auto folders = shell_folders();
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(folders->app, tmp / "cfg/brightfold-quellmoor");
  EXPECT_EQ(folders->resource, fs::canonical("/proc/self/exe").parent_path() / "resources");
}

// A call as the window shell hands it over, answered from the blocking pool.
Result<Json> serve(const std::string& name, const Json& args, const ShellLimits& limits = {}) {
  // The answer arrives through the Reply callback, possibly on another thread. The promise turns
  // it into a value that the test can wait for.
  std::promise<Result<Json>> answered;
  serve_shell_call(
      name, args,
      bridge::Reply(name,
                    [&answered](bridge::Answer answer) { answered.set_value(std::move(answer)); }),
      limits);
  auto answer = answered.get_future();
  // Waits at most 60 seconds, scaled by the support factor, so a call that never answers fails the
  // test instead of hanging it. The lambda holds answered by reference, which relies on this wait
  // and get happening before serve returns.
  EXPECT_EQ(answer.wait_for(kavo::testing::scaled(std::chrono::seconds(60))),
            std::future_status::ready);
  return answer.get();
}

TEST(ShellServices, TheWindowsCallsReachTheApplicationsDataFolderOnly) {
  TempDir tmp;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
  // Goes through the real entry point: $APP is derived from XDG_CONFIG_HOME, a path outside is
  // refused, and a plain-http address is refused by the allow-list with its own text.
  auto written = serve("fs.writeTextFile", {{"path", "$APP/notes.txt"}, {"contents", "hi"}});
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_file(tmp / "cfg/brightfold-quellmoor/notes.txt"), "hi");
  EXPECT_EQ(serve("fs.readTextFile", {{"path", "$APP/notes.txt"}}).value_or(Json()), "hi");

  auto system = serve("fs.readTextFile", {{"path", "/etc/passwd"}});
  ASSERT_FALSE(system.has_value());
  EXPECT_TRUE(system.error().starts_with("Path not allowed: ")) << system.error();
  auto plain = serve("http.fetch", {{"url", "http://launcher.kavo.example/"}});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(),
            "URL 'http://launcher.kavo.example/' is not on the shell's HTTP allow-list: only https "
            "addresses are allowed");
}

TEST(ShellServices, OnlyAFewCallsRunAtOnce) {
  ShellLimits limits;
  // take_service_slot hands out at most max_in_flight slots. Each slot is held by the returned
  // value and given back when that value is destroyed at the end of the scope.
  limits.max_in_flight = 2;
  {
    auto first = take_service_slot(limits);
    auto second = take_service_slot(limits);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    auto third = take_service_slot(limits);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "Too many requests of the page through the shell at once");
  }
  EXPECT_TRUE(take_service_slot(limits).has_value()) << "the places are given back";

  // A call beyond the places is refused at once, without running.
  TempDir tmp;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
  limits.max_in_flight = 1;
  {
    auto busy = take_service_slot(limits);
    ASSERT_TRUE(busy.has_value());
    // With the only slot held by busy, the call finds no free place and answers the too-many error
    // without running, so x is never written.
    auto refused = serve("fs.writeTextFile", {{"path", "$APP/x"}, {"contents", "x"}}, limits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Too many requests of the page through the shell at once");
    EXPECT_FALSE(fs::exists(tmp / "cfg/brightfold-quellmoor/x"));
  }
  // Once busy is released, each call in turn takes and returns the single slot, so all three
  // succeed one after another.
  for (int i = 0; i < 3; ++i) {
    auto one_after_another =
        serve("fs.writeTextFile", {{"path", "$APP/x"}, {"contents", "x"}}, limits);
    EXPECT_TRUE(one_after_another.has_value()) << one_after_another.error();
  }
  // Names match exactly: other fs calls, a different letter case and the empty name are not
  // services.
  EXPECT_TRUE(is_shell_service("http.fetch"));
  EXPECT_TRUE(is_shell_service("fs.readTextFile"));
  EXPECT_TRUE(is_shell_service("fs.writeTextFile"));
  for (std::string_view other : {"fs.removeFile", "fs.readDir", "process.spawn", "http.Fetch", ""})
    EXPECT_FALSE(is_shell_service(other)) << other;
}

}  // namespace
}  // namespace kavo::shell_calls
