/*
 * Checks the game settings file. config_file_path finds or makes it under XDG_CONFIG_HOME, and a
 * template seeds it when one can be copied. load_game_config and parse_game_config read the [game]
 * section and report failures, and write_game_setting rewrites the file. The SettingsFileTest
 * fixture gives each test its own settings folder and working folder, so template lookup relative
 * to the working folder stays inside the temporary folder. Rewrites must keep permissions and
 * links, leave the file alone on failure, leave no temporary files behind, and lose no update when
 * threads write at once.
 */
#include "settings/game_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "settings/ini.h"
#include "support/temp_dir.h"

namespace kavo::settings {
namespace {

namespace fs = std::filesystem;
using kavo::testing::read_file;
using kavo::testing::ScopedEnv;
using kavo::testing::TempDir;
using kavo::testing::write_file;

// A settings folder of its own (XDG_CONFIG_HOME) and a working folder of its own, so the
// template candidates "working folder" and "its parent" lie inside the temporary folder.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The working folder is process-wide, so the old one is saved here and restored in TearDown;
  // otherwise later tests would run inside a removed temporary folder.
  void SetUp() override {
    fs::create_directories(work_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // The two template candidates, tried in this order: src in the working folder, then src in its
  // parent.
  fs::path template_in_work() const { return work_ / "src" / "kavo_config.ini"; }
  fs::path template_in_parent() const { return work_.parent_path() / "src" / "kavo_config.ini"; }

  // Starts over: no settings file, no templates.
  void clear() {
    // Removing config_home_ also removes the settings file and its folders, so the next
    // config_file_path call has to make them again.
    fs::remove_all(config_home_);
    fs::remove_all(work_ / "src");
    fs::remove_all(work_.parent_path() / "src");
  }

  // Names in the settings folder other than the settings file (left-over temporary files).
  std::vector<std::string> strays() const {
    // The settings folder must exist, since a directory_iterator on a missing folder throws.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(settings_.parent_path())) {
      if (entry.path() != settings_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Members are initialized in this order. temp_ therefore exists before the paths built from it,
  // and config_home_ is ready before xdg_ puts it in the environment.
  TempDir temp_;
  fs::path config_home_ = temp_ / "config";
  fs::path work_ = temp_ / "work" / "run";
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_home_.c_str()};
  fs::path settings_ = config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
  fs::path old_cwd_;
};

// The failure text, or "" on success.
template <class T>
std::string error_of(const Result<T>& result) {
  // Lets a failure's text be compared with EXPECT_EQ, where "" means success.
  return result ? std::string() : result.error();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Keeps the permission and special bits and drops the file type bits.
  return info.st_mode & 07777;
}

// The default text is 106 bytes with CRLF line ends. It parses to an empty game path and the GER
// language.
TEST(DefaultConfigText, IsTheFourLinesWithCrLf) {
  EXPECT_EQ(DEFAULT_CONFIG_TEXT.size(), 106u);
  EXPECT_TRUE(DEFAULT_CONFIG_TEXT.starts_with("[game]\r\nlang=GER\r\n; Default path"));
  EXPECT_TRUE(DEFAULT_CONFIG_TEXT.ends_with("game folder\r\npath=\r\n"));
  auto config = parse_game_config(DEFAULT_CONFIG_TEXT);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->game_path, fs::path());
  EXPECT_EQ(config->lang, "GER");
}

// The first call makes the folders and the default file, with mode 0600 and no temporary file left
// over.
TEST_F(SettingsFileTest, MakesFolderAndDefaultFileWhenNothingExists) {
  ASSERT_FALSE(fs::exists(config_home_));
  EXPECT_EQ(config_file_path(), settings_);
  EXPECT_EQ(read_file(settings_), DEFAULT_CONFIG_TEXT);
  EXPECT_EQ(mode_of(settings_), 0600u);
  EXPECT_TRUE(strays().empty());

  auto config = load_game_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->game_path.string(), "");
  EXPECT_EQ(config->lang, "GER");
}

TEST_F(SettingsFileTest, TakesTheFirstTemplateThatExists) {
  struct Case {
    const char* name;
    bool in_work;
    bool work_is_folder;  // a folder named kavo_config.ini: exists, but cannot be copied
    bool in_parent;
    std::string want;
  };
  // The parent's template uses LF ends, which must be copied as they are.
  const std::string from_work = "[game]\r\nlang=FRA\r\npath=/work\r\n";
  const std::string from_parent = "[game]\nlang=RUS\npath=/parent\n";
  const std::vector<Case> cases = {
      {"working folder before its parent", true, false, true, from_work},
      {"parent when the working folder has none", false, false, true, from_parent},
      {"uncopyable template gives the default text", true, true, true,
       std::string(DEFAULT_CONFIG_TEXT)},
      {"no template", false, false, false, std::string(DEFAULT_CONFIG_TEXT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // A folder at the first candidate exists but cannot be copied. The parent is not tried then,
    // so the default text is written even though the parent has a template.
    if (c.in_work && c.work_is_folder) fs::create_directories(template_in_work());
    if (c.in_work && !c.work_is_folder) write_file(template_in_work(), from_work);
    if (c.in_parent) write_file(template_in_parent(), from_parent);

    EXPECT_EQ(config_file_path(), settings_);
    EXPECT_EQ(read_file(settings_), c.want);  // byte for byte, line ends included
    EXPECT_TRUE(strays().empty());
  }
}

TEST_F(SettingsFileTest, ExistingFileIsNeverReplaced) {
  write_file(template_in_work(), "[game]\nlang=FRA\npath=/t\n");
  write_file(settings_, "[game]\nbroken");
  // The broken file is returned and left as it is, although a template exists.
  EXPECT_EQ(config_file_path(), settings_);
  EXPECT_EQ(read_file(settings_), "[game]\nbroken");
}

TEST_F(SettingsFileTest, UnmakeableFileIsNotFound) {
  // A regular file where the BrightfoldData folder should be makes the settings file impossible to
  // create. All three calls then report that it is not found.
  write_file(config_home_ / "BrightfoldData", "a file where the folder should be");
  EXPECT_EQ(config_file_path(), std::nullopt);
  EXPECT_EQ(error_of(load_game_config()), "Config file not found");
  EXPECT_EQ(error_of(write_game_setting("lang", "FRA")), "Config file not found");
}

TEST_F(SettingsFileTest, ReadTextFileFailures) {
  fs::path missing = temp_ / "missing.ini";
  fs::path folder = temp_ / "folder.ini";
  fs::path latin1 = temp_ / "latin1.ini";
  fs::create_directories(folder);
  // "[game]\npath=caf" is 6 + 1 + 5 + 3 = 15 bytes, so the bad byte is at index 15, as the error
  // states.
  write_file(latin1, "[game]\npath=caf\xE9\n");
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing", missing,
       "Failed to read file " + missing.string() + ": No such file or directory"},
      {"folder", folder, "Failed to read file " + folder.string() + ": Is a directory"},
      {"not UTF-8", latin1, "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_text_file(c.path)), c.want);
  }
  write_file(temp_ / "ok.ini", "caf\xC3\xA9\r\n");
  EXPECT_EQ(read_text_file(temp_ / "ok.ini").value_or(""), "caf\xC3\xA9\r\n");
}

// The texts of the reader itself (get_game_path_from_config shows these) and the user-facing
// texts of load_game_config for the same files.
TEST_F(SettingsFileTest, ParseAndLoadFailureTexts) {
  struct Case {
    const char* name;
    std::string file;
    std::string parse_error;
    std::string load_error;
  };
  // The section name is matched with its letter case. path is looked for before lang. The load
  // texts are the user-facing forms of the parse texts, except syntax errors, which keep the
  // parser's text.
  const std::vector<Case> cases = {
      {"section in other letter case", "[Game]\nlang=GER\npath=\n",
       "Section [game] not found in config", "Game section not found in config"},
      {"neither key: path is checked first", "[game]\nother=1\n",
       "Key 'path' not found in [game] section", "Game path not found in config"},
      {"only lang", "[game]\nlang=GER\n", "Key 'path' not found in [game] section",
       "Game path not found in config"},
      {"only path", "[game]\npath=/x\n", "Key 'lang' not found in [game] section",
       "Game language not found in config"},
      {"keys in another section", "[other]\nlang=GER\npath=\n[game]\n",
       "Key 'path' not found in [game] section", "Game path not found in config"},
      {"syntax error", "[game]\nlang=GER\npath=\"/x\n",
       "Failed to parse config: missing closing quote at line 3",
       "Failed to parse config: missing closing quote at line 3"},
      {"empty file", "", "Section [game] not found in config", "Game section not found in config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_game_config(c.file)), c.parse_error);
    write_file(settings_, c.file);
    EXPECT_EQ(error_of(load_game_config()), c.load_error);
  }

  // "[game]\nlang=GER\npath=" is 21 bytes, so the bad byte is at index 21.
  write_file(settings_, "[game]\nlang=GER\npath=\xFF\n");
  EXPECT_EQ(
      error_of(load_game_config()),
      "Failed to read config: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 21");
  fs::remove(settings_);
  // A folder in place of the file makes the read itself fail.
  fs::create_directories(settings_);
  EXPECT_EQ(error_of(load_game_config()), "Failed to read config: Failed to read file " +
                                              settings_.string() + ": Is a directory");
}

TEST_F(SettingsFileTest, ReadsValuesAsStored) {
  // Blanks around key and value are trimmed, and doubled backslashes inside quotes become single
  // ones.
  write_file(settings_, "[game]\r\nlang = fra \r\npath=\"C:\\\\Games\\\\Quell moor\\\\\"\r\n");
  auto config = load_game_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->lang, "fra");
  EXPECT_EQ(config->game_path.string(), "C:\\Games\\Quell moor\\");

  // Typed by hand with single backslashes: \G is G and \t is a tab.
  write_file(settings_, "[game]\nlang=GER\npath=C:\\Games\\tools\n");
  EXPECT_EQ(load_game_config().value_or(GameConfig{}).game_path.string(), "C:Games\tools");
}

TEST_F(SettingsFileTest, FirstRewriteDropsTheCommentAndKeepsCrLf) {
  // This first call writes the default file that the rewrite then changes.
  ASSERT_TRUE(config_file_path());
  ASSERT_TRUE(write_game_setting("path", "C:\\Games\\X"));
  // The comment line of the default text is gone. Backslashes are doubled when written and halved
  // again when read back.
  EXPECT_EQ(read_file(settings_), "[game]\r\nlang=GER\r\npath=C:\\\\Games\\\\X\r\n");
  EXPECT_EQ(load_game_config().value_or(GameConfig{}).game_path.string(), "C:\\Games\\X");
  EXPECT_TRUE(strays().empty());
}

TEST_F(SettingsFileTest, RewriteKeepsOtherSectionsAndKeys) {
  write_file(settings_,
             "top=1\n"
             "; a comment\n"
             "[Game]\n"
             "lang=EUR\n"
             "[other]\n"
             "key = \"  spaced  \"\n"
             "# another comment\n"
             "raw=a\\\\b\n");
  ASSERT_TRUE(write_game_setting("lang", "FRA"));
  ASSERT_TRUE(write_game_setting("path", "/games/quellmoor"));
  ASSERT_TRUE(write_game_setting("extra", "x"));
  // Every line is rewritten with CRLF, blanks around '=' and comments are dropped, and a blank
  // line comes before each section after the first. [Game] stays a separate section, so a new
  // [game] is appended with its keys in the order they were written.
  EXPECT_EQ(read_file(settings_),
            "top=1\r\n"
            "\r\n"
            "[Game]\r\n"
            "lang=EUR\r\n"
            "\r\n"
            "[other]\r\n"
            "key=\"  spaced  \"\r\n"
            "raw=a\\\\b\r\n"
            "\r\n"
            "[game]\r\n"
            "lang=FRA\r\n"
            "path=/games/quellmoor\r\n"
            "extra=x\r\n");
  auto config = load_game_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->lang, "FRA");
  EXPECT_EQ(config->game_path.string(), "/games/quellmoor");
}

TEST_F(SettingsFileTest, FailedRewriteLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string file;
    std::string key;
    std::string value;
    std::string want;
  };
  // The value case fails at index 27 because it is counted in the new CRLF text: 6 + 2 + 8 + 2 + 5
  // + 4 = 27.
  const std::vector<Case> cases = {
      {"file not UTF-8", "[game]\nlang=GER\npath=caf\xE9\n", "lang", "FRA",
       "Failed to read config: invalid utf-8 sequence of 1 bytes from index 24"},
      {"syntax error", "[game\nlang=GER\n", "lang", "FRA",
       "Failed to parse config: missing ']' in section header at line 1"},
      {"value not UTF-8", "[game]\nlang=GER\npath=\n", "path", "/caf\xE9",
       "Invalid UTF-8 in config: invalid utf-8 sequence of 1 bytes from index 27"},
      {"key that cannot be written", "[game]\nlang=GER\npath=\n", "a=b", "v",
       "Failed to write config: the key 'a=b' of section [game] cannot be written: it holds '='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_, c.file);
    EXPECT_EQ(error_of(write_game_setting(c.key, c.value)), c.want);
    // Each failure leaves the file byte for byte as it was, with no temporary file beside it.
    EXPECT_EQ(read_file(settings_), c.file);
    EXPECT_TRUE(strays().empty());
  }
}

TEST_F(SettingsFileTest, CheckRunsAfterTheReadAndBeforeTheParse) {
  int calls = 0;
  auto refuse = [&]() -> Status {
    ++calls;
    return fail("refused");
  };

  // An unreadable file fails before the check is asked.
  fs::create_directories(settings_);
  // A read failure comes first, so the check is never called.
  EXPECT_EQ(error_of(write_game_setting("lang", "x", refuse)),
            "Failed to read config: Is a directory");
  EXPECT_EQ(calls, 0);
  fs::remove(settings_);

  // A file that does not parse still gets the check's answer.
  write_file(settings_, "[game\n");
  // The check runs before the parse, so its refusal wins over the syntax error.
  EXPECT_EQ(error_of(write_game_setting("lang", "x", refuse)), "refused");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(settings_), "[game\n");

  // The check passes: the value is written.
  write_file(settings_, DEFAULT_CONFIG_TEXT);
  EXPECT_TRUE(write_game_setting("lang", "fra", [&]() -> Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(load_game_config().value_or(GameConfig{}).lang, "fra");
}

TEST_F(SettingsFileTest, RewriteKeepsPermissionsAndLinks) {
  write_file(settings_, "[game]\nlang=GER\npath=\n");
  fs::permissions(settings_, static_cast<fs::perms>(0640));
  ASSERT_TRUE(write_game_setting("lang", "EUR"));
  // The rewrite keeps the mode the file had before.
  EXPECT_EQ(mode_of(settings_), 0640u);

  // A settings file kept elsewhere through a link stays linked.
  fs::path real = temp_ / "dotfiles" / "kavo_config.ini";
  write_file(real, "[game]\nlang=GER\npath=\n");
  fs::remove(settings_);
  fs::create_symlink(real, settings_);
  ASSERT_TRUE(write_game_setting("lang", "RUS"));
  EXPECT_TRUE(fs::is_symlink(settings_));
  // The link itself stays, and the file it points to receives the new text.
  EXPECT_EQ(read_file(real), "[game]\r\nlang=RUS\r\npath=\r\n");
  EXPECT_TRUE(strays().empty());
}

TEST_F(SettingsFileTest, FailedWriteReportsTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  write_file(settings_, "[game]\nlang=GER\npath=\n");
  // A read-only folder, so nothing new can be made beside the file. The mode is restored right
  // after the call so the temporary folder can still be removed.
  fs::permissions(settings_.parent_path(), static_cast<fs::perms>(0500));
  auto written = write_game_setting("lang", "EUR");
  fs::permissions(settings_.parent_path(), static_cast<fs::perms>(0700));
  EXPECT_EQ(error_of(written), "Failed to write config: Permission denied");
  EXPECT_EQ(read_file(settings_), "[game]\nlang=GER\npath=\n");
}

TEST_F(SettingsFileTest, ConcurrentRewritesAllSurvive) {
  ASSERT_TRUE(config_file_path());
  // Each thread's final write is its round 7 write, so with no update lost the final values are
  // fixed whatever the interleaving.
  constexpr int kThreads = 8;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int round = 0; round < kRounds; ++round) {
          // Thread 0 changes the language, thread 1 the folder, the others keys of their own.
          std::string key = t == 0 ? "lang" : t == 1 ? "path" : "k" + std::to_string(t);
          // In round 7, which is odd, thread 0 writes FRA and every other thread writes v7.
          std::string value = t == 0 ? (round % 2 ? "FRA" : "EUR") : "v" + std::to_string(round);
          if (!write_game_setting(key, value)) ++failures;
          // Readers never see half a file.
          if (!load_game_config()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);

  // Read with the INI parser directly, to see keys beyond lang and path.
  auto document = parse_ini(read_file(settings_));
  ASSERT_TRUE(document) << document.error();
  const IniSection* game = find_section(*document, "game");
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(*find_value(*game, "lang"), "FRA");
  EXPECT_EQ(*find_value(*game, "path"), "v7");
  for (int t = 2; t < kThreads; ++t) {
    const std::string* value = find_value(*game, "k" + std::to_string(t));
    ASSERT_NE(value, nullptr) << t;
    EXPECT_EQ(*value, "v7");
  }
  EXPECT_TRUE(strays().empty());
}

TEST(LanguageCode, ChecksTheUpperCaseFormAndNamesTheCodeAsGiven) {
  struct Case {
    const char* name;
    std::string language;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"upper case", "GER", true}, {"lower case", "fra", true},
      {"mixed case", "rUs", true}, {"long s upper-cases to S", "ru\xC5\xBF", true},
      {"word", "French", false},   {"trailing blank", "EUR ", false},
      {"empty", "", false},        {"other code", "ENG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Case is ignored when checking, but a refusal quotes the code exactly as given, together with
    // the four valid codes.
    Status checked = check_language_code(c.language);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "Invalid language code '" + c.language +
                                     "'. Valid codes: [\"GER\", \"EUR\", \"FRA\", \"RUS\"]");
    }
  }
}

}  // namespace
}  // namespace kavo::settings
