// The file-list generation as staff run it: the headless runner over a game folder made here;
// the written list is read back by the strict list reader and compared with our own listing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "http/url.h"
#include "integration/file_server_url.h"
#include "kavolib/config.h"
#include "services/game_files/file_records.h"
#include "services/game_files/sha256.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;

// Builds a game folder, an outside folder, a working folder and a config home under one temporary
// folder; temp_ is declared first so the paths built from it are set after it.
class FileListGenerationTest : public ::testing::Test {
 protected:
  FileListGenerationTest() {
    fs::create_directories(game_);
    fs::create_directories(work_);
  }

  // Writes the settings file under the config home, pointing at the given folder, and starts the
  // runner with that config home and work_ as its working folder.
  HeadlessRunner start(const fs::path& game_folder) {
    write_file(config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
               "[game]\r\nlang=GER\r\npath=" + game_folder.string() + "\r\n");
    return HeadlessRunner({.env = {{"XDG_CONFIG_HOME", config_home_.string()}}, .cwd = work_});
  }

  TempDir temp_;
  fs::path game_ = temp_ / "game";
  fs::path outside_ = temp_ / "outside";
  fs::path work_ = temp_ / "work";
  fs::path config_home_ = temp_ / "config";
};

TEST_F(FileListGenerationTest, ListsTheGameFilesButNotSkippedTopLevelOrOutsideOnes) {
  // 3 * 1024 * 1024 + 3 = 3145731 bytes of 'b'.
  const std::string big(3 * 1024 * 1024 + 3, 'b');
  // The expected list by path; it is not const because the in-folder link is added once its
  // content is known.
  std::map<std::string, std::string> listed = {
      {"Binaries/game.bin", big},           {"Binaries/empty.dat", ""},
      {"V7Game/Config/Other.ini", "other"}, {"V7Game/LOGS/a.txt", "upper-case logs are game files"},
      {"V7Game/Content/deep/x.pak", "pak"},
  };
  // Files the list must leave out: top-level files, the Logs folder in its exact case, LogsOld,
  // V7UI.ini, cookies.dat and a name with a backslash.
  const std::map<std::string, std::string> left_out = {
      {"Launcher.exe", "top"},
      {"readme.txt", "top"},
      {"V7Game/Logs/today.txt", "log"},
      {"V7Game/LogsOld/a.txt", "old log"},
      {"V7Game/Config/V7UI.ini", "ui"},
      {"Binaries/cookies.dat", "cookies"},
      {"V7Game/odd\\name.bin", "a backslash is part of the name here"},
  };
  for (const auto& [path, bytes] : listed) write_file(game_ / path, bytes);
  for (const auto& [path, bytes] : left_out) write_file(game_ / path, bytes);
  // An old list at the top level is replaced, and as a top-level file it is not listed itself.
  write_file(game_ / "hash-file.json", "old list");
  write_file(outside_ / "secret.txt", "secret");
  fs::create_directories(outside_ / "tree");
  write_file(outside_ / "tree" / "file.bin", "outside tree");
  // A link to a game file is listed (not counted); links out of the folder never are.
  fs::create_symlink(game_ / "V7Game/Config/Other.ini", game_ / "Binaries/other-link.ini");
  fs::create_symlink(outside_ / "secret.txt", game_ / "Binaries/secret-link.txt");
  fs::create_directory_symlink(outside_ / "tree", game_ / "Binaries/tree-link");
  // An empty folder adds no entry.
  fs::create_directories(game_ / "V7Game/Empty");

  HeadlessRunner runner = start(game_);
  Json answer = runner.call("generate_hash_file");
  // The in-folder link is listed under its own path with its target's content.
  listed["Binaries/other-link.ini"] = "other";
  uint64_t total_size = 0;
  // The byte total covers every listed entry, the link included, although the link is not counted
  // as a file.
  for (const auto& [path, bytes] : listed) total_size += bytes.size();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Six counted files are the five plain listed ones and the backslash name, which is counted yet
  // never listed.
  const std::regex summary(
      "Hash file generated successfully\\. Processed 6 files with a total size of " +
      std::to_string(total_size) + " bytes in [0-9.]+(s|ms|µs|ns)");
  EXPECT_TRUE(std::regex_match(answer["ok"].get<std::string>(), summary)) << answer["ok"];

  Result<services::HashFile> list =
      services::hash_file_from_text(read_file(game_ / "hash-file.json"));
  ASSERT_TRUE(list.has_value()) << list.error();
  std::map<std::string, services::FileInfo> got;
  // Entries are keyed by path, so the comparison does not depend on the list's order.
  for (const services::FileInfo& info : list->files) got[info.path] = info;
  ASSERT_EQ(got.size(), listed.size());
  for (const auto& [path, bytes] : listed) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(got.contains(path));
    // Each entry carries the SHA-256 of its bytes, its size and its address on the file server.
    EXPECT_EQ(got[path], (services::FileInfo{.path = path,
                                             .hash = services::sha256_hex(bytes),
                                             .size = bytes.size(),
                                             .url = file_server_url(path)}));
  }
  EXPECT_EQ(got["Binaries/empty.dat"].hash,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::vector<Json> progress;
  // One progress event per listed entry, the link included.
  for (const Json& line : runner.events())
    if (line["event"] == "hash_file_progress") progress.push_back(line["payload"]);
  ASSERT_EQ(progress.size(), listed.size());
  uint64_t most = 0;
  for (const Json& payload : progress) {
    // Counted: the five listed files and the backslash name; the link is processed, not counted.
    EXPECT_EQ(payload["total_files"], 6);
    most = std::max(most, payload["processed_files"].get<uint64_t>());
    // Progress is processed_files / 6 * 100, so 3 processed files give 50.
    EXPECT_DOUBLE_EQ(payload["progress"].get<double>(),
                     payload["processed_files"].get<double>() / 6 * 100);
  }
  // The highest processed count reaches all six counted files.
  EXPECT_EQ(most, 6u);
  EXPECT_EQ(runner.finish(), 0);
}

// Only top-level files yield an empty list and no progress events; a link into Binaries is then
// processed with nothing counted.
TEST_F(FileListGenerationTest, OnlyTopLevelFilesGiveAnEmptyListAndALinkedFileNoProgressNumber) {
  write_file(game_ / "readme.txt", "top");
  HeadlessRunner runner = start(game_);
  Json answer = runner.call("generate_hash_file");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"].get<std::string>().starts_with(
      "Hash file generated successfully. Processed 0 files with a total size of 0 bytes in "));
  // The exact text of an empty list.
  EXPECT_EQ(read_file(game_ / "hash-file.json"), R"({"files":[]})");
  EXPECT_TRUE(runner.events().empty());

  // Through a link, a file is processed with nothing counted: the progress is no number.
  fs::create_directories(game_ / "Binaries");
  fs::create_symlink(game_ / "readme.txt", game_ / "Binaries" / "readme-link.txt");
  answer = runner.call("generate_hash_file");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_EQ(runner.events().size(), 1u);
  // With total_files at 0 the progress has no numeric value and is stored as null.
  EXPECT_EQ(runner.events()[0]["payload"]["progress"], nullptr);
  EXPECT_EQ(runner.events()[0]["payload"]["total_files"], 0);
  EXPECT_EQ(runner.finish(), 0);
}

// A missing game folder fails with an IO error naming it, and the folder is not created.
TEST_F(FileListGenerationTest, AMissingGameFolderFailsAndWritesNothing) {
  const fs::path missing = temp_ / "missing";
  HeadlessRunner runner = start(missing);
  EXPECT_EQ(runner.call("generate_hash_file")["err"],
            "IO error for operation on " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(runner.finish(), 0);
}

// A folder the user cannot read: the count passes over it, the processing fails on it and the
// older list stays. Root reads every folder, so the runner drops to an unprivileged user.
TEST_F(FileListGenerationTest, AnUnreadableFolderFailsTheRunAndKeepsTheOlderList) {
  // As root without setpriv, privileges cannot be dropped and the test is skipped.
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv to drop privileges";
  write_file(game_ / "Binaries" / "game.bin", "game");
  write_file(game_ / "Locked" / "inside.bin", "locked");
  write_file(game_ / "hash-file.json", "older list");
  write_file(config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
             "[game]\r\nlang=GER\r\npath=" + game_.string() + "\r\n");
  // Every item gets all permissions added, so the unprivileged user can reach everything except
  // Locked.
  for (const auto& item : fs::recursive_directory_iterator(temp_.path()))
    fs::permissions(item.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(temp_.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(game_ / "Locked", fs::perms::none);

  RunnerOptions options{.env = {{"XDG_CONFIG_HOME", config_home_.string()}}, .cwd = work_};
  // As root the runner is started through setpriv as uid and gid 65534 with no extra groups; the
  // arguments end up as the three setpriv flags followed by the runner's path.
  if (::geteuid() == 0) {
    options.args = {options.exe.string()};
    options.exe = "/usr/bin/setpriv";
    options.args.insert(options.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  HeadlessRunner runner(options);
  EXPECT_EQ(runner.call("generate_hash_file")["err"],
            "IO error for operation on " + (game_ / "Locked").string() + ": Permission denied");
  // The failed run leaves the older list untouched.
  EXPECT_EQ(read_file(game_ / "hash-file.json"), "older list");
  EXPECT_EQ(runner.finish(), 0);
  // Locked gets its owner permissions back, so the tree can be read and removed after the test.
  fs::permissions(game_ / "Locked", fs::perms::owner_all);
}

// The list is written like every write into the game folder: a link at its name is replaced
// itself, never written through, wherever it leads. It is published, so it is made like any new
// file: 0666 under the user's umask.
TEST_F(FileListGenerationTest, ALinkAtTheListsNameIsReplacedAndTheListGetsTheUsualMode) {
  write_file(game_ / "Binaries" / "game.bin", "game");
  write_file(outside_ / "victim.txt", "outside");
  struct Case {
    const char* name;
    fs::path target;
    mode_t umask;
  };
  // Three link targets, each run under a different umask.
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", outside_ / "victim.txt", 022},
      {"a link to a game file", game_ / "Binaries" / "game.bin", 027},
      {"a link to nothing yet, elsewhere", outside_ / "planted.json", 002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(game_ / "hash-file.json");
    fs::create_symlink(c.target, game_ / "hash-file.json");
    // The umask is set only around start, so the runner process inherits it while the test's own
    // umask is restored at once.
    const mode_t before = ::umask(c.umask);
    HeadlessRunner runner = start(game_);
    ::umask(before);
    Json answer = runner.call("generate_hash_file");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(runner.finish(), 0);

    // The link was replaced by a regular file instead of being followed.
    EXPECT_FALSE(fs::is_symlink(game_ / "hash-file.json"));
    auto list = services::hash_file_from_text(read_file(game_ / "hash-file.json"));
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->files.size(), 1u);
    EXPECT_EQ(list->files[0].path, "Binaries/game.bin");
    struct stat info {};
    ASSERT_EQ(::stat((game_ / "hash-file.json").c_str(), &info), 0);
    // The list's mode is 0666 under the umask, for example 0666 & ~027 = 0640.
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~c.umask);
    // Neither link target was written, and the dangling target was not created.
    EXPECT_EQ(read_file(outside_ / "victim.txt"), "outside");
    EXPECT_EQ(read_file(game_ / "Binaries" / "game.bin"), "game");
    EXPECT_FALSE(fs::exists(outside_ / "planted.json"));
  }
  // No temporary file is left beside the list.
  std::vector<std::string> top;
  // Only Binaries and the list remain at the top level.
  for (const auto& item : fs::directory_iterator(game_)) top.push_back(item.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"Binaries", "hash-file.json"}));
}

// Names with a blank, '#', '?', '%' and other characters that mean something in an address:
// each name is percent-encoded in the list's address, and a download from the list fetches
// every file from a web server that serves the game folder by its decoded paths.
TEST_F(FileListGenerationTest, AddressesOfOddNamesParseBackAndDownload) {
  // Names with characters that carry meaning in an address, plus non-ASCII folder and file names.
  const std::map<std::string, std::string> files = {
      {"Data/a b.bin", "blank"},
      {"Data/hash#1.bin", "hash"},
      {"Data/what?.bin", "question"},
      {"Data/100%.bin", "percent"},
      {"Data/%2e%2e/x.bin", "dots"},
      {"Data/+&=;@.bin", "signs"},
      {"Dätä/\xE6\xBC\xA2.bin", "unicode"},
      {"Data/plain-name_1.pak", "plain"},
  };
  for (const auto& [path, bytes] : files) write_file(game_ / path, bytes);
  TlsServer server;
  // Serves each file below /KAVO/ from the game folder by the captured path, answering 404 for
  // anything that is not a regular file.
  server.routes().Get(R"(/KAVO/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    fs::path file = game_ / std::string(req.matches[1]);
    if (!fs::is_regular_file(file)) {
      res.status = 404;
      return;
    }
    res.set_content(read_file(file), "application/octet-stream");
  });
  server.start();
  // The runner is pointed at the test server's port.
  HeadlessRunner runner({.env = {{"XDG_CONFIG_HOME", config_home_.string()}},
                         .cwd = work_,
                         .server_port = server.port()});
  // The settings are written after the runner starts and read when the call runs, as the later
  // switch to the fresh folder also relies on.
  write_file(config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
             "[game]\r\nlang=GER\r\npath=" + game_.string() + "\r\n");
  ASSERT_TRUE(runner.call("generate_hash_file").contains("ok"));
  auto list = services::hash_file_from_text(read_file(game_ / "hash-file.json"));
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->files.size(), files.size());
  for (const services::FileInfo& info : list->files) {
    SCOPED_TRACE(info.path);
    Result<http::Url> url = http::parse_url(info.url);
    ASSERT_TRUE(url) << url.error();
    // The parser gives back the same text, so every character that needs encoding was already
    // encoded.
    EXPECT_EQ(url->href, info.url);  // nothing left for the parser to encode
    // No unescaped '?' or '#' may start a query or fragment.
    EXPECT_FALSE(url->query || url->fragment) << info.url;
    // The expected address is FILE_SERVER_URL followed by each path component, percent-encoded on
    // its own and joined with "/".
    std::string address = kavolib::config::get_config_value("FILE_SERVER_URL").value_or("");
    for (const auto& name : fs::path(info.path))
      address += "/" + http::percent_encode_component(name.string());
    EXPECT_EQ(info.url, address);
  }

  // The same files downloaded into an empty game folder.
  const fs::path fresh = temp_ / "fresh";
  fs::create_directories(fresh);
  // The settings now point at an empty folder; the download fills it from the list just read.
  write_file(config_home_ / "BrightfoldData" / "Quellmoor" / "kavo_config.ini",
             "[game]\r\nlang=GER\r\npath=" + fresh.string() + "\r\n");
  Json answer = runner.call("download_all_files",
                            {{"filesToUpdate", services::file_infos_to_json(list->files)}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Every file arrives with its original bytes at its decoded path.
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(fresh / path), bytes) << path;
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace kavo::testing
