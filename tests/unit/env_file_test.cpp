/*
 * Checks the .env support in two layers. parse_env_text turns text into an ordered list of
 * key/value entries, skipping each malformed line on its own. find_env_file walks from a folder up
 * towards the root to the nearest .env, passing over folders and pipes of that name. load_env_file
 * reads only that file into the environment and does not override variables that already hold
 * valid UTF-8. The EnvSearch tests move the process working folder into a temporary tree and move
 * it back afterwards.
 */
#include "startup/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kavo::startup {
namespace {

using kavo::testing::ScopedEnv;
using kavo::testing::TempDir;
using kavo::testing::write_file;

// Flattens entries to "[key=value]" pairs so a mismatch prints readably and order and duplicates
// count. An empty list gives an empty string.
std::string describe(const std::vector<EnvEntry>& entries) {
  std::string text;
  for (const EnvEntry& e : entries) text += "[" + e.key + "=" + e.value + "]";
  return text;
}

TEST(EnvReader, ReadsEachLineByTheDocumentedRules) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<EnvEntry> want;
  };
  // A bad line drops only itself. In the bad-key case 1A, A-B, an empty key and A.B all vanish,
  // while C=1 after them survives. A NUL or an invalid byte drops its line, not the rest of the
  // file.
  const std::vector<Case> cases = {
      {"plain", "A=1", {{"A", "1"}}},
      {"blanks around key, '=' and value", "  A \t=  x y  ", {{"A", "x y"}}},
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"a key named export", "export=1", {{"export", "1"}}},
      {"empty value", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"comments and blank lines", "# c\n\n  # c2\nA=1 # trailing\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"'#' inside a word is kept", "A=a#b\nB=#b", {{"A", "a#b"}, {"B", "#b"}}},
      {"blank before '#' starts a comment", "A= #only a comment", {{"A", ""}}},
      {"single quotes are literal", "A='a \\n \"b\" # c'", {{"A", "a \\n \"b\" # c"}}},
      {"double-quote escapes",
       "A=\"q\\\" b\\\\ d\\$ n\\n r\\r t\\t\"",
       {{"A", "q\" b\\ d$ n\n r\r t\t"}}},
      {"unknown escape keeps its backslash", "A=\"C:\\dir\\x\"", {{"A", "C:\\dir\\x"}}},
      {"comment after a quoted value", "A=\"x\"  # c\nB='y'#c", {{"A", "x"}, {"B", "y"}}},
      {"CRLF line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"UTF-8 value",
       "A=Gr\xC3\xBC\xC3\x9F"
       "e",
       {{"A",
         "Gr\xC3\xBC\xC3\x9F"
         "e"}}},
      {"duplicates kept in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      // Malformed lines are skipped; the lines around them still count.
      {"no '='", "A\nB=1", {{"B", "1"}}},
      {"bad key", "1A=x\nA-B=x\n=x\nA.B=x\nC=1", {{"C", "1"}}},
      {"export without assignment", "export A\nB=1", {{"B", "1"}}},
      {"unterminated double quote", "A=\"open\nB=1", {{"B", "1"}}},
      {"unterminated single quote", "A='open\nB=1", {{"B", "1"}}},
      {"text after a closing quote", "A=\"x\"y\nB='x' y\nC=1", {{"C", "1"}}},
      {"escaped quote at the end does not close", "A=\"x\\\"\nB=1", {{"B", "1"}}},
      {"invalid UTF-8", "A=\xFF\xFE\nB=1", {{"B", "1"}}},
      {"NUL byte", std::string("A=a\0b\nB=1", 9), {{"B", "1"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parse_env_text(c.input)), describe(c.want));
  }
}

// Runs the test body with the working folder moved, and puts it back afterwards.
class EnvSearch : public ::testing::Test {
 protected:
  void SetUp() override { saved_cwd_ = std::filesystem::current_path(); }
  // TearDown runs before dir_ is destroyed, so the process leaves the temporary tree before that
  // tree is deleted. The working folder belongs to the whole process, so without this step other
  // tests would start inside the tree.
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }

  void enter(const std::filesystem::path& folder) {
    // The folder is created first because current_path throws when the folder is missing.
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
  }

  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    // "<unset>" keeps an unset variable apart from one set to an empty value.
    return value == nullptr ? "<unset>" : value;
  }

  TempDir dir_;
  std::filesystem::path saved_cwd_;
};

TEST_F(EnvSearch, UsesTheNearestFileUpTheChainAndPassesOverAFolderNamedEnv) {
  ScopedEnv a("KAVO_TEST_ENV_A", nullptr);
  ScopedEnv b("KAVO_TEST_ENV_B", nullptr);
  write_file(dir_ / ".env", "KAVO_TEST_ENV_A=root\nKAVO_TEST_ENV_B=root\n");
  write_file(dir_ / "a" / ".env", "KAVO_TEST_ENV_A=parent\n");
  // Searching from a/b, the folder named .env there is passed over. The search stops at a/.env and
  // never reaches the root's file.
  std::filesystem::create_directories(dir_ / "a" / "b" / ".env");  // a folder, not a file
  enter(dir_ / "a" / "b");

  EXPECT_EQ(find_env_file(std::filesystem::current_path()), dir_ / "a" / ".env");
  load_env_file();
  EXPECT_EQ(env("KAVO_TEST_ENV_A"), "parent");
  // Only the first file found is read: the root's other variable is not taken.
  EXPECT_EQ(env("KAVO_TEST_ENV_B"), "<unset>");
}

TEST_F(EnvSearch, PassesOverAPipeNamedEnvInsteadOfBlockingOnIt) {
  ScopedEnv a("KAVO_TEST_ENV_A", nullptr);
  write_file(dir_ / ".env", "KAVO_TEST_ENV_A=parent\n");
  enter(dir_ / "work");
  // This puts a named pipe at work/.env. Opening the pipe for reading would wait for a writer, so
  // the loader must pass over it and reach the parent's file.
  ASSERT_EQ(::mkfifo((dir_ / "work" / ".env").c_str(), 0600), 0);

  load_env_file();
  EXPECT_EQ(env("KAVO_TEST_ENV_A"), "parent");
}

TEST_F(EnvSearch, VariablesAlreadySetWinUnlessTheirValueIsNotUtf8) {
  ScopedEnv kept("KAVO_TEST_ENV_KEPT", "from the process");
  ScopedEnv empty("KAVO_TEST_ENV_EMPTY", "");
  ScopedEnv broken("KAVO_TEST_ENV_BROKEN", "\xFF");
  ScopedEnv twice("KAVO_TEST_ENV_TWICE", nullptr);
  write_file(dir_ / ".env",
             "KAVO_TEST_ENV_KEPT=from the file\n"
             "KAVO_TEST_ENV_EMPTY=from the file\n"
             "KAVO_TEST_ENV_BROKEN=repaired\n"
             "KAVO_TEST_ENV_TWICE=first\n"
             "KAVO_TEST_ENV_TWICE=second\n");
  enter(dir_.path());

  load_env_file();
  // A value already in the process wins, even an empty one. Only KAVO_TEST_ENV_BROKEN, whose value
  // is not UTF-8, takes the file's value. The second TWICE line loses to the first, just as a
  // process value would.
  EXPECT_EQ(env("KAVO_TEST_ENV_KEPT"), "from the process");
  EXPECT_EQ(env("KAVO_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(env("KAVO_TEST_ENV_BROKEN"), "repaired");
  EXPECT_EQ(env("KAVO_TEST_ENV_TWICE"), "first");
}

TEST_F(EnvSearch, ADeletedWorkingFolderIsIgnored) {
  ScopedEnv a("KAVO_TEST_ENV_A", nullptr);
  write_file(dir_ / ".env", "KAVO_TEST_ENV_A=parent\n");
  enter(dir_ / "gone");
  // Removing the current folder leaves the process with no path to search up from.
  std::filesystem::remove(dir_ / "gone");

  load_env_file();  // the working folder cannot be named any more: nothing happens
  EXPECT_EQ(env("KAVO_TEST_ENV_A"), "<unset>");
}

TEST_F(EnvSearch, AnOversizedFileIsNotRead) {
  ScopedEnv a("KAVO_TEST_ENV_A", nullptr);
  std::string text = "KAVO_TEST_ENV_A=big\n";
  // The file is padded with '#' to one byte past kMaxEnvFileBytes. Its valid first line must still
  // not be applied, so the limit refuses the whole file rather than reading the part that fits.
  text.resize(kMaxEnvFileBytes + 1, '#');
  write_file(dir_ / ".env", text);
  enter(dir_.path());

  load_env_file();
  EXPECT_EQ(env("KAVO_TEST_ENV_A"), "<unset>");
}

TEST(EnvSearchChain, StopsAtTheRootWhenNoFolderHasAFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "x" / "y");
  // The loop checks each ancestor's .env up to the root, where up equals its own parent. A real
  // file there would be a correct answer for find_env_file, so the test is skipped rather than
  // failed.
  for (std::filesystem::path up = dir.path(); up != up.parent_path(); up = up.parent_path()) {
    if (std::filesystem::exists(up.parent_path() / ".env"))
      GTEST_SKIP() << "this machine has a .env above the temporary folder";
  }
  EXPECT_EQ(find_env_file(dir / "x" / "y"), std::nullopt);
}

}  // namespace
}  // namespace kavo::startup
