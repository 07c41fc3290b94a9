// The settings commands as the page calls them, through the headless runner with a settings
// folder and a working folder of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;

// This is the file the runner writes on first start, with CRLF line ends and its comment line. It
// is compared byte for byte.
constexpr std::string_view kDefaultText =
    "[game]\r\nlang=GER\r\n"
    "; Default path is intentionally left blank so the user can choose a game folder\r\n"
    "path=\r\n";

// Each test gets its own TempDir. XDG_CONFIG_HOME points into it, so the runner's settings file
// lands at settings_, and work_ is the runner's working folder.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  // The working folder must exist before the runner starts in it. The settings folders are left
  // for the runner to make.
  void SetUp() override { fs::create_directories(work_); }

  HeadlessRunner start(fs::path exe = KAVO_HEADLESS_TESTBED_PATH) {
    return HeadlessRunner(
        {.exe = std::move(exe), .env = {{"XDG_CONFIG_HOME", config_home_.string()}}, .cwd = work_});
  }

  // temp_ is declared first because the members below are built from it in declaration order.
  TempDir temp_;
  fs::path config_home_ = temp_ / "config";
  fs::path work_ = temp_ / "work" / "run";
  fs::path settings_ = config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
};

TEST_F(SettingsCommandsTest, FirstStartMakesTheDefaultFileAndSavesTheLanguageAsGiven) {
  HeadlessRunner runner = start();
  // The first call of a runner carries id 1. The file does not exist yet, so this call creates it
  // with the default text.
  EXPECT_EQ(runner.call("get_language_from_config"), Json({{"id", 1}, {"ok", "GER"}}));
  EXPECT_EQ(read_file(settings_), kDefaultText);
  EXPECT_EQ(runner.call("get_game_path_from_config")["ok"], "");

  // The language is stored as given, lower case included. The rewritten file no longer has the
  // comment line.
  EXPECT_EQ(runner.call("save_language_to_config", {{"language", "fra"}})["ok"], nullptr);
  EXPECT_EQ(read_file(settings_), "[game]\r\nlang=fra\r\npath=\r\n");
  EXPECT_EQ(runner.call("get_language_from_config")["ok"], "fra");

  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // "FRA" passes elsewhere while "fra" was also taken, so the code check ignores letter case. An
  // array argument reports a missing key, like an empty object does.
  const std::vector<Case> refused = {
      {"word",
       {{"language", "French"}},
       R"(Invalid language code 'French'. Valid codes: ["GER", "EUR", "FRA", "RUS"])"},
      {"missing", Json::object(),
       "invalid args `language` for command `save_language_to_config`: command "
       "save_language_to_config missing required key language"},
      {"not an object", Json::array({"FRA"}),
       "invalid args `language` for command `save_language_to_config`: command "
       "save_language_to_config missing required key language"},
      {"number",
       {{"language", 7}},
       "invalid args `language` for command `save_language_to_config`: invalid type: integer "
       "`7`, expected a string"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner.call("save_language_to_config", c.args)["err"], c.want);
    // No refused call changes the file.
    EXPECT_EQ(read_file(settings_), "[game]\r\nlang=fra\r\npath=\r\n");
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(SettingsCommandsTest, TemplateOfTheWorkingFolderWinsOverTheExecutablesOne) {
  // The runner in a folder of its own, which can hold a template (a hard link or a copy: a
  // symbolic link would be resolved).
  fs::path exe = temp_ / "install" / "kavo-headless";
  // The program is placed in a folder of its own, so "beside the executable" means temp_/install.
  place_program(KAVO_HEADLESS_TESTBED_PATH, exe);
  fs::path exe_template = exe.parent_path() / "src" / "kavo_config.ini";
  fs::path work_template = work_ / "src" / "kavo_config.ini";

  struct Case {
    const char* name;
    std::string work;  // empty: none
    std::string beside_exe;
    bool exe_template_is_folder;
    std::string want_lang;
  };
  const std::vector<Case> cases = {
      {"both", "[game]\nlang=FRA\npath=\n", "[game]\nlang=RUS\npath=\n", false, "FRA"},
      {"executable's only", "", "[game]\nlang=RUS\npath=/x\n", false, "RUS"},
      {"executable's is a folder", "", "", true, "GER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no settings file and no templates, so the runner picks a template
    // anew each time.
    fs::remove_all(config_home_);
    fs::remove_all(work_template.parent_path());
    fs::remove_all(exe_template.parent_path());
    if (!c.work.empty()) write_file(work_template, c.work);
    if (!c.beside_exe.empty()) write_file(exe_template, c.beside_exe);
    // A folder at the template path is passed over, and the built-in default is written.
    if (c.exe_template_is_folder) fs::create_directories(exe_template);

    HeadlessRunner runner = start(exe);
    EXPECT_EQ(runner.call("get_language_from_config")["ok"], c.want_lang);
    // The chosen template is copied verbatim, LF line ends included. Only the built-in default has
    // CRLF.
    std::string want_file = !c.work.empty()         ? c.work
                            : !c.beside_exe.empty() ? c.beside_exe
                                                    : std::string(kDefaultText);
    EXPECT_EQ(read_file(settings_), want_file);
    EXPECT_EQ(runner.finish(), 0);
  }
}

TEST_F(SettingsCommandsTest, BrokenFilesAreReportedByEachCommandInItsOwnWords) {
  struct Case {
    const char* name;
    std::string file;
    Json language;  // answer line of get_language_from_config without the id
    Json path;      // same for get_game_path_from_config
  };
  // Section names are matched with letter case. With no keys, the language command reports the
  // missing path, so it looks for path first. Index 25 is the 0xE9 byte: "[game]\n" is 7 bytes,
  // "lang=GER\n" 9, and "path=/caf" 9. In the last case backslashes act as escapes: "\G" becomes G
  // and "\t" becomes a tab.
  const std::vector<Case> cases = {
      {"section in other letter case",
       "[Game]\nlang=GER\npath=\n",
       {{"err", "Game section not found in config"}},
       {{"err", "Section [game] not found in config"}}},
      {"no keys",
       "[game]\n",
       {{"err", "Game path not found in config"}},
       {{"err", "Key 'path' not found in [game] section"}}},
      {"no lang",
       "[game]\npath=/games\n",
       {{"err", "Game language not found in config"}},
       {{"err", "Key 'lang' not found in [game] section"}}},
      {"not UTF-8",
       "[game]\nlang=GER\npath=/caf\xE9\n",
       {{"err",
         "Failed to read config: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
         "index 25"}},
       {{"err",
         "Failed to read config: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
         "index 25"}}},
      {"syntax error",
       "[game]\nlang=GER\npath\n",
       {{"err", "Failed to parse config: expected [section], key=value or a comment at line 3"}},
       {{"err", "Failed to parse config: expected [section], key=value or a comment at line 3"}}},
      {"folder typed by hand",
       "[game]\r\nlang=rus\r\npath=C:\\Games\\tools\r\n",
       {{"ok", "rus"}},
       {{"ok", "C:Games\tools"}}},
  };
  // One runner serves every case, so each call reads the file freshly written for it.
  HeadlessRunner runner = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_, c.file);
    Json language = runner.call("get_language_from_config");
    // The id rises with every call and is dropped before comparing.
    language.erase("id");
    EXPECT_EQ(language, c.language);
    Json path = runner.call("get_game_path_from_config");
    path.erase("id");
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(read_file(settings_), c.file);  // reading never repairs
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(SettingsCommandsTest, UnreadableFileFailsBeforeTheLanguageIsChecked) {
  fs::create_directories(settings_);  // something at the path that cannot be read as a file
  HeadlessRunner runner = start();
  // The readers' error names the file and the system's reason. The save error below names neither
  // the file nor its path.
  const std::string read_failure =
      "Failed to read config: Failed to read file " + settings_.string() + ": Is a directory";
  EXPECT_EQ(runner.call("get_language_from_config")["err"], read_failure);
  EXPECT_EQ(runner.call("get_game_path_from_config")["err"], read_failure);
  // A valid and an invalid code fail alike, with the read error, so the file is read before the
  // code is checked.
  for (const char* language : {"FRA", "French"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(runner.call("save_language_to_config", {{"language", language}})["err"],
              "Failed to read config: Is a directory");
  }
  // The failed saves left the folder in place.
  EXPECT_TRUE(fs::is_directory(settings_));
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(SettingsCommandsTest, SavingKeepsOtherSettingsAndAddsTheGameSection) {
  write_file(settings_,
             "; written by hand\n"
             "[Game]\n"
             "lang=EUR\n"
             "[window]\n"
             "width = 1280\n"
             "title=\"  Quellmoor  \"\n");
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("get_language_from_config")["err"], "Game section not found in config");
  EXPECT_EQ(runner.call("save_language_to_config", {{"language", "Eur"}})["ok"], nullptr);
  // Saving rewrites the whole file. It uses CRLF, drops the comment, trims the spaces around "=",
  // keeps the quoted value whole and puts a blank line between sections. The new [game] section is
  // appended with lang only.
  EXPECT_EQ(read_file(settings_),
            "[Game]\r\nlang=EUR\r\n\r\n"
            "[window]\r\nwidth=1280\r\ntitle=\"  Quellmoor  \"\r\n\r\n"
            "[game]\r\nlang=Eur\r\n");
  // The new section has no folder yet, which the readers report.
  EXPECT_EQ(runner.call("get_language_from_config")["err"], "Game path not found in config");
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(SettingsCommandsTest, SettingsFolderThatCannotBeMadeIsNotFound) {
  // A file where the BrightfoldData folder belongs stops the settings folder from being made. All
  // three commands, saving too, then report the same not-found text.
  write_file(config_home_ / "BrightfoldData", "a file where the folder should be");
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("get_language_from_config")["err"], "Config file not found");
  EXPECT_EQ(runner.call("get_game_path_from_config")["err"], "Config file not found");
  EXPECT_EQ(runner.call("save_language_to_config", {{"language", "GER"}})["err"],
            "Config file not found");
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace kavo::testing
