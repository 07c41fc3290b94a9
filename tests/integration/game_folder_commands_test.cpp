// The game-folder commands as the page calls them, through a copy of the headless runner in a
// folder of its own (the file cache lies beside the executable), with its own settings folder
// and working folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;

// A value as the settings file holds it: a backslash is written as an escape.
std::string ini_value(const std::string& text) {
  // Doubles each backslash and copies every other character, so "a\b" comes out as "a\\b"; the
  // save test builds the line it looks for in the settings file from this.
  std::string out;
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// Each test gets its own temporary tree, so the runner's settings folder, working folder, install
// folder and file cache never overlap between tests.
class GameFolderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    // The runner sits at exe_, so cache_ in the same install folder is the cache file these tests
    // seed and then check.
    place_program(KAVO_HEADLESS_TESTBED_PATH, exe_);
  }

  // Each call starts a new runner with only XDG_CONFIG_HOME set and work_ as its working folder,
  // so a relative path such as "relative" resolves inside work_.
  HeadlessRunner start() {
    return HeadlessRunner(
        {.exe = exe_, .env = {{"XDG_CONFIG_HOME", config_home_.string()}}, .cwd = work_});
  }

  // Always stores lang=GER with CRLF line endings and writes the path text exactly as given, with
  // no escaping.
  void write_settings(const std::string& stored) {
    write_file(settings_, "[game]\r\nlang=GER\r\npath=" + stored + "\r\n");
  }

  fs::path make_folder(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }

  TempDir temp_;
  fs::path config_home_ = temp_ / "config";
  fs::path work_ = temp_ / "work" / "run";
  fs::path exe_ = temp_ / "install" / "kavo-headless";
  fs::path cache_ = temp_ / "install" / "file_cache.json";
  fs::path settings_ = config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
};

TEST_F(GameFolderCommandsTest, FirstSaveWithoutSettingsOrCacheCreatesTheFileAndAnnouncesIt) {
  const fs::path folder = make_folder(temp_ / "Games" / "Client");
  HeadlessRunner runner = start();
  // The trailing slash is kept: the settings file, the event payload and the later read all carry
  // the text exactly as sent.
  const std::string sent = folder.string() + "/";
  EXPECT_EQ(runner.call("save_game_path_to_config", {{"path", sent}}),
            Json({{"id", 1}, {"ok", nullptr}}));
  // No settings file existed, yet the new file also holds lang=GER.
  EXPECT_EQ(read_file(settings_), "[game]\r\nlang=GER\r\npath=" + sent + "\r\n");
  EXPECT_EQ(runner.events(),
            std::vector<Json>({{{"event", "game_path_changed"}, {"payload", sent}}}));
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(runner.call("get_game_path_from_config")["ok"], sent);
  EXPECT_EQ(runner.finish(), 0);
}

// One runner serves all the cases, and each case rewrites the settings and the cache before its
// save, so no case depends on the one before it.
TEST_F(GameFolderCommandsTest, OnlyAnotherFolderDropsTheCacheAndSendsTheEvent) {
  const fs::path games = temp_ / "games";
  make_folder(games / "client");
  make_folder(games / "Client");
  make_folder(games / "a" / "b");
  make_folder(games / "a\\b");
  make_folder(work_ / "relative");
  const std::string client = (games / "client").string();

  struct Case {
    const char* name;
    std::string settings;  // the whole settings file before the save
    std::string sent;
    bool change;
  };
  auto file_with = [](const std::string& stored) {
    return "[game]\r\nlang=GER\r\npath=" + stored + "\r\n";
  };
  const std::vector<Case> cases = {
      {"empty stored folder", file_with(""), client, true},
      {"same text", file_with(client), client, false},
      {"only trailing slashes differ", file_with(client + "/"), client + "///", false},
      {"letter case names another folder", file_with(client), (games / "Client").string(), true},
      {"backslash is part of the name", file_with((games / "a" / "b").string()),
       (games / "a\\b").string(), true},
      {"relative folder is stored as given", file_with(client), "relative", true},
      {"unreadable settings count as no folder", "[game]\r\npath=" + client + "\r\n", client, true},
  };
  HeadlessRunner runner = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_, c.settings);
    write_file(cache_, R"({"data/a.pak":{"hash":"00"}})");
    // The runner's event list grows across calls, so only the events after this count belong to
    // this case.
    size_t events_before = runner.events().size();

    EXPECT_EQ(runner.call("save_game_path_to_config", {{"path", c.sent}})["ok"], nullptr);
    // The file is rewritten either way.
    EXPECT_NE(read_file(settings_).find("path=" + ini_value(c.sent) + "\r\n"), std::string::npos);
    std::vector<Json> events = runner.events();
    events.erase(events.begin(), events.begin() + static_cast<long>(events_before));
    if (c.change) {
      EXPECT_EQ(events, std::vector<Json>({{{"event", "game_path_changed"}, {"payload", c.sent}}}));
      EXPECT_FALSE(fs::exists(cache_));
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(read_file(cache_), R"({"data/a.pak":{"hash":"00"}})");
    }
  }
  // No save here starts a download, so the byte count is still zero.
  EXPECT_EQ(runner.call("get_downloaded_bytes")["ok"], 0);
  EXPECT_EQ(runner.finish(), 0);
}

// Every case starts from the same settings and cache, and after each refusal both files must be
// byte for byte unchanged.
TEST_F(GameFolderCommandsTest, RefusedSavesChangeNothing) {
  const fs::path games = make_folder(temp_ / "games");
  write_file(games / "game.exe", "MZ");
  const std::string stored = (games / "old").string();
  const std::string settings = "[game]\r\nlang=GER\r\npath=" + stored + "\r\n";
  const std::string cache = R"({"x":{"hash":"00"}})";

  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing folder",
       {{"path", (games / "absent").string()}},
       "The specified path does not exist"},
      {"empty text", {{"path", ""}}, "The specified path does not exist"},
      {"below a file",
       {{"path", (games / "game.exe" / "x").string()}},
       "The specified path does not exist"},
      {"a file",
       {{"path", (games / "game.exe").string()}},
       "The specified path is not a directory"},
      {"no path", Json::object(),
       "invalid args `path` for command `save_game_path_to_config`: command "
       "save_game_path_to_config missing required key path"},
      {"not a text",
       {{"path", 5}},
       "invalid args `path` for command `save_game_path_to_config`: invalid type: integer `5`, "
       "expected a string"},
  };
  HeadlessRunner runner = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_, settings);
    write_file(cache_, cache);
    EXPECT_EQ(runner.call("save_game_path_to_config", c.args)["err"], c.want);
    EXPECT_EQ(read_file(settings_), settings);
    EXPECT_EQ(read_file(cache_), cache);
  }
  // No refused save, of any kind, sends game_path_changed.
  EXPECT_TRUE(runner.events().empty());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(GameFolderCommandsTest, SettingsThatCannotBeWrittenStopBeforeTheChangeSteps) {
  const fs::path folder = make_folder(temp_ / "games");
  // A file stands where the settings folder should be, so writing the settings fails; the error
  // text for that failure is "Config file not found".
  write_file(config_home_ / "BrightfoldData", "a file where the folder should be");
  write_file(cache_, "{}");
  HeadlessRunner runner = start();
  EXPECT_EQ(runner.call("save_game_path_to_config", {{"path", folder.string()}})["err"],
            "Config file not found");
  EXPECT_TRUE(runner.events().empty());
  // The cache survives and no event is sent, so the change steps come only after a successful
  // write.
  EXPECT_EQ(read_file(cache_), "{}");
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(GameFolderCommandsTest, PickerWithoutAWindowIsReportedAsCancelled) {
  write_settings("/stored");
  HeadlessRunner runner = start();
  // The headless runner has no window, so the folder picker fails and reports the same text as a
  // cancel.
  EXPECT_EQ(runner.call("select_game_folder")["err"], "Folder selection cancelled or failed");
  // Nothing is stored by the picker itself.
  EXPECT_EQ(read_file(settings_), "[game]\r\nlang=GER\r\npath=/stored\r\n");
  EXPECT_TRUE(runner.events().empty());
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace kavo::testing
