// A file cache record is the check's shortcut past reading a file; it must never become a
// shortcut past the path guard. The headless runner (a copy of its own, so the cache beside it
// belongs to this test) checks a list served by the local HTTPS server, with a cache written
// here that vouches for every entry.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavolib/config.h"
#include "services/game_files/sha256.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;

Json list_entry(std::string_view path, std::string_view content) {
  Result<std::string> files = kavolib::config::get_config_value("FILE_SERVER_URL");
  EXPECT_TRUE(files.has_value());
  return {{"path", path},
          {"hash", services::sha256_hex(content)},
          {"size", content.size()},
          {"url", files.value_or("") + "/" + std::string(path)}};
}

// The record the check itself would write for `file` holding `content` (links followed).
nlohmann::json vouching_record(const fs::path& file, std::string_view content) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return {
      {"hash", services::sha256_hex(content)},
      {"last_modified",
       {{"secs_since_epoch", info.st_mtim.tv_sec}, {"nanos_since_epoch", info.st_mtim.tv_nsec}}}};
}

// The runner in a folder of its own (so the cache beside it belongs to the test), a game folder
// named by a settings file, and a list served by the local HTTPS server.
class FileCheckCache : public ::testing::Test {
 protected:
  FileCheckCache() {
    fs::create_directories(game_);
    place_program(KAVO_HEADLESS_TESTBED_PATH, exe_);
    write_file(temp_ / "config" / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
               "[game]\r\nlang=GER\r\npath=" + game_.string() + "\r\n");
  }

  // Serves `list` and starts the runner against it.
  HeadlessRunner check_against(const Json& list) {
    server_.routes().Get("/gameserver/hash-file.json",
                         [list](const httplib::Request&, httplib::Response& res) {
                           res.set_content(Json{{"files", list}}.dump(), "application/json");
                         });
    server_.start();
    return HeadlessRunner({.exe = exe_,
                           .env = {{"XDG_CONFIG_HOME", (temp_ / "config").string()}},
                           .cwd = temp_.path(),
                           .server_port = server_.port()});
  }

  TempDir temp_;
  const fs::path game_ = temp_ / "game";
  const fs::path exe_ = temp_ / "install" / "kavo-headless";
  TlsServer server_;
};

TEST_F(FileCheckCache, ARecordNeverVouchesForALinkOutOrAPipe) {
  const fs::path& game = game_;
  const fs::path& exe = exe_;
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside);

  write_file(outside / "secret.txt", "secret");
  write_file(game / "inside.bin", "inside");
  fs::create_symlink(outside / "secret.txt", game / "secret.bin");
  fs::create_directory_symlink(outside, game / "link");
  write_file(game / "pipe.bin", "pipe");
  nlohmann::json cache = {
      {"secret.bin", vouching_record(outside / "secret.txt", "secret")},
      {"link/secret.txt", vouching_record(outside / "secret.txt", "secret")},
      {"inside.bin", vouching_record(game / "inside.bin", "inside")},
      {"pipe.bin", vouching_record(game / "pipe.bin", "pipe")},
  };
  // The file the record was made for has since become a pipe with the same time.
  fs::remove(game / "pipe.bin");
  ASSERT_EQ(::mkfifo((game / "pipe.bin").c_str(), 0600), 0);
  cache["pipe.bin"]["last_modified"] = vouching_record(game / "pipe.bin", "pipe")["last_modified"];
  write_file(exe.parent_path() / "file_cache.json", cache.dump());

  const Json list =
      Json::array({list_entry("secret.bin", "secret"), list_entry("link/secret.txt", "secret"),
                   list_entry("inside.bin", "inside"), list_entry("pipe.bin", "pipe")});
  HeadlessRunner runner = check_against(list);

  Json answer = runner.call("get_files_to_update");
  // The links out are left out as the guard refuses them; the pipe counts as missing.
  EXPECT_EQ(answer["ok"], Json::array({list[3]})) << answer.dump();
  std::vector<std::string> reported;
  for (const Json& line : runner.events()) {
    if (line["event"] == "file_check_progress")
      reported.push_back(line["payload"]["current_file"].get<std::string>());
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"", "inside.bin", "pipe.bin"}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

// Entries are opened by name inside their folder; a link met on the way, to a file or a
// folder, must still be followed while it stays inside the game folder, and one that leads
// nowhere counts as missing.
TEST_F(FileCheckCache, LinksThatStayInsideAreReadThroughThem) {
  const fs::path& game = game_;
  fs::create_directories(game / "Data");
  write_file(game / "Data" / "real.bin", "real");
  write_file(game / "Data" / "stale.bin", "stale");
  fs::create_directory_symlink("Data", game / "Alias");
  fs::create_symlink("real.bin", game / "Data" / "link.bin");
  fs::create_symlink("gone.bin", game / "Data" / "dangling.bin");

  const Json list = Json::array({
      list_entry("Alias/real.bin", "real"),
      list_entry("Data/link.bin", "real"),
      list_entry("Alias/link.bin", "real"),
      list_entry("Data/stale.bin", "other"),
      list_entry("Data/dangling.bin", "real"),
      list_entry("Data/real.bin", "real"),
  });
  HeadlessRunner runner = check_against(list);
  Json answer = runner.call("get_files_to_update");
  EXPECT_EQ(answer["ok"], Json::array({list[3], list[4]})) << answer.dump();
  EXPECT_EQ(runner.finish(), 0);
}

// The cache is replaced without forcing it to disk, so a crash may leave it torn: cut short, or
// with blocks of zeros where the data never arrived. A torn copy must load as broken (an empty
// cache), never as some of its records: here a file was changed under its old length and time,
// which only an intact record would vouch for.
TEST_F(FileCheckCache, ATornCacheLoadsAsBrokenAndIsRebuilt) {
  write_file(game_ / "Data" / "a.bin", "first file");
  write_file(game_ / "Data" / "b.bin", "second file");
  write_file(game_ / "Data" / "c.bin", "third file");
  const Json list =
      Json::array({list_entry("Data/a.bin", "first file"), list_entry("Data/b.bin", "second file"),
                   list_entry("Data/c.bin", "third file")});
  HeadlessRunner runner = check_against(list);
  ASSERT_EQ(runner.call("get_files_to_update")["ok"], Json::array());
  const fs::path cache = exe_.parent_path() / "file_cache.json";
  const std::string intact = read_file(cache);
  const nlohmann::json intact_records = nlohmann::json::parse(intact);

  // b.bin gets other bytes of the same length under its old time.
  const fs::path b = game_ / "Data" / "b.bin";
  const fs::file_time_type b_time = fs::last_write_time(b);
  write_file(b, "SECOND FILE");
  fs::last_write_time(b, b_time);

  auto zeroed = [&](size_t from, size_t count) {
    std::string torn = intact;
    torn.replace(from, count, std::string(count, '\0'));
    return torn;
  };
  struct Case {
    const char* name;
    std::string torn;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut inside a record", intact.substr(0, intact.size() / 2)},
      {"cut before the last brace", intact.substr(0, intact.size() - 1)},
      {"zeros where the tail should be",
       zeroed(intact.size() / 3, intact.size() - intact.size() / 3)},
      {"zeros inside a hash", zeroed(intact.find("\"hash\":\"") + 10, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cache, c.torn);
    EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array({list[1]}));
    // Rebuilt whole: every file hashed again, b.bin with what it holds now.
    nlohmann::json rebuilt = nlohmann::json::parse(read_file(cache));
    EXPECT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt["Data/a.bin"], intact_records["Data/a.bin"]);
    EXPECT_EQ(rebuilt["Data/b.bin"]["hash"], services::sha256_hex("SECOND FILE"));
  }
  // The intact copy vouches for b.bin by its length and time, as a cache does.
  write_file(cache, intact);
  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array());
  EXPECT_EQ(runner.finish(), 0);
}

// Bytes can change under the length and time a record holds (a failing disk, a tool that puts
// times back). The start-up check lets the record vouch; Check & Repair (`hashAll`) reads every
// file whatever the cache holds, finds the change and renews the records from what it read.
TEST_F(FileCheckCache, HashAllReadsEveryFileWhateverTheCacheHolds) {
  write_file(game_ / "Data" / "a.bin", "first file");
  write_file(game_ / "Data" / "b.bin", "second file");
  const Json list = Json::array(
      {list_entry("Data/a.bin", "first file"), list_entry("Data/b.bin", "second file")});
  HeadlessRunner runner = check_against(list);
  ASSERT_EQ(runner.call("get_files_to_update")["ok"], Json::array());
  const fs::path cache = exe_.parent_path() / "file_cache.json";
  const nlohmann::json before = nlohmann::json::parse(read_file(cache));

  // b.bin damaged behind the cache's back: other bytes, the same length, its time put back.
  const fs::path b = game_ / "Data" / "b.bin";
  struct stat info {};
  ASSERT_EQ(::stat(b.c_str(), &info), 0);
  write_file(b, "SECOND FILE");
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);

  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array());
  EXPECT_EQ(runner.call("get_files_to_update", {{"hashAll", false}})["ok"], Json::array());
  EXPECT_EQ(runner.call("get_files_to_update", {{"hashAll", nullptr}})["ok"], Json::array());
  EXPECT_EQ(nlohmann::json::parse(read_file(cache)), before);

  EXPECT_EQ(runner.call("get_files_to_update", {{"hashAll", true}})["ok"], Json::array({list[1]}));
  nlohmann::json renewed = nlohmann::json::parse(read_file(cache));
  EXPECT_EQ(renewed["Data/a.bin"], before["Data/a.bin"]);
  EXPECT_EQ(renewed["Data/b.bin"]["hash"], services::sha256_hex("SECOND FILE"));
  EXPECT_EQ(renewed["Data/b.bin"]["last_modified"], before["Data/b.bin"]["last_modified"]);
  // The renewed record no longer vouches for it at start-up either.
  EXPECT_EQ(runner.call("get_files_to_update")["ok"], Json::array({list[1]}));

  // The check that answers whether anything is to do takes the same argument; the old records
  // vouch for b.bin again.
  write_file(cache, before.dump());
  EXPECT_EQ(runner.call("check_update_required")["ok"], false);
  EXPECT_EQ(runner.call("check_update_required", {{"hashAll", true}})["ok"], true);
  EXPECT_EQ(runner.finish(), 0);
}

// An ill-typed `hashAll` is refused before anything is checked or written.
TEST_F(FileCheckCache, AnIllTypedHashAllIsRefused) {
  write_file(game_ / "Data" / "a.bin", "first file");
  HeadlessRunner runner = check_against(Json::array({list_entry("Data/a.bin", "first file")}));
  for (const char* command : {"get_files_to_update", "check_update_required"}) {
    for (const Json& value : {Json("true"), Json(1), Json::array({true})}) {
      SCOPED_TRACE(std::string(command) + " " + value.dump());
      Json answer = runner.call(command, {{"hashAll", value}});
      ASSERT_TRUE(answer.contains("err")) << answer.dump();
      const std::string text = answer["err"].get<std::string>();
      EXPECT_TRUE(text.starts_with(
          fmt::format("invalid args `hashAll` for command `{}`: invalid type: ", command)))
          << text;
      EXPECT_TRUE(text.ends_with(", expected a boolean")) << text;
    }
  }
  EXPECT_FALSE(fs::exists(exe_.parent_path() / "file_cache.json"));
  for (const Json& line : runner.events()) EXPECT_NE(line["event"], "file_check_progress");
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace kavo::testing
