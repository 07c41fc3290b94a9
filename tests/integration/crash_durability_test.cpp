// A crash or power loss must never leave a game file that the next check believes is right while
// its bytes are not on the disk. The game folder lies on an ext4 image mounted through a loop
// device; a "crash" is a copy of the image taken while it is still mounted, which holds only
// what reached the device, and is then mounted in its place (the journal is replayed). The
// runs are cut at their steps by killing the headless runner. Needs root and loop devices; the
// test is skipped without them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integration/download_fixture.h"
#include "services/game_files/file_records.h"
#include "support/process.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::FileInfo;

bool succeeds(const std::vector<std::string>& argv) {
  Result<int> code = run_program(argv);
  return code && *code == 0;
}

// Writes `bytes` over the start of an existing file, keeping its length: the bytes stay in the
// page cache until the system writes them back.
void overwrite_in_place(const fs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A small file forced to disk: the journal commits every metadata change made so far on that
// file system (the length and time of files whose bytes have not been written back).
void commit_journal(const fs::path& folder) {
  int fd = ::open((folder / "commit").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

class CrashDurability : public DownloadFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system image";
    mount_ = temp_ / "mnt";
    fs::create_directories(mount_);
    image_ = temp_ / "game.img";
    {
      int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
      ::close(fd);
    }
    if (!succeeds({"mkfs.ext4", "-q", image_.string()}) ||
        !succeeds({"mount", "-o", "loop", image_.string(), mount_.string()}))
      GTEST_SKIP() << "no loop-mounted ext4 file system here";
    mounted_ = true;
    game_ = mount_ / "game";
    DownloadFixture::SetUp();
    place_program(KAVO_HEADLESS_TESTBED_PATH, exe_);
  }
  void TearDown() override {
    if (inner_mounted_) (void)succeeds({"umount", inner_mount_.string()});
    if (mounted_) (void)succeeds({"umount", mount_.string()});
  }

  // A second file system, mounted at `folder` beneath the game folder.
  bool mount_inside(const fs::path& folder) {
    inner_image_ = temp_ / "inner.img";
    int fd = ::open(inner_image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) return false;
    ::close(fd);
    fs::create_directories(folder);
    inner_mount_ = folder;
    if (!succeeds({"mkfs.ext4", "-q", inner_image_.string()}) ||
        !succeeds({"mount", "-o", "loop", inner_image_.string(), folder.string()}))
      return false;
    inner_mounted_ = true;
    return true;
  }

  // Power is lost for the file system of `image` mounted at `at`: the image as the device holds
  // it replaces the mounted file system.
  void lose_power(fs::path& image, const fs::path& at, bool& mounted) {
    fs::path copy = temp_ / ("crashed-" + std::to_string(++crashes_) + ".img");
    ASSERT_TRUE(succeeds({"cp", "--sparse=always", image.string(), copy.string()}));
    ASSERT_TRUE(succeeds({"umount", at.string()}));
    mounted = false;
    ASSERT_TRUE(succeeds({"mount", "-o", "loop", copy.string(), at.string()}));
    mounted = true;
    image = copy;
  }

  // Power is lost now.
  void crash() { lose_power(image_, mount_, mounted_); }
  // Power is lost for the inner file system only.
  void crash_inside() { lose_power(inner_image_, inner_mount_, inner_mounted_); }

  HeadlessRunner runner() {
    return HeadlessRunner({.exe = exe_,
                           .args = {"--time-scale", "0.01"},
                           .env = {{"XDG_CONFIG_HOME", config_.string()}},
                           .cwd = temp_.path(),
                           .server_port = server_.port()});
  }

  void serve_list(const std::vector<FileInfo>& files) {
    server_.add_file("gameserver/hash-file.json",
                     Json{{"files", services::file_infos_to_json(files)}}.dump());
  }

  // The check in a fresh runner: every file it does not ask for holds the list's bytes.
  std::vector<FileInfo> check_believes_only_whole_files(const std::vector<FileInfo>& files) {
    HeadlessRunner checking = runner();
    Json answer = checking.call("get_files_to_update");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    std::vector<FileInfo> to_fetch;
    for (const FileInfo& file : files) {
      bool asked = false;
      for (const Json& record : answer.value("ok", Json::array()))
        asked = asked || record["path"] == file.path;
      if (asked) {
        to_fetch.push_back(file);
        continue;
      }
      EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), file.hash)
          << file.path << " is believed right, but its bytes were lost";
    }
    EXPECT_EQ(checking.finish(), 0);
    return to_fetch;
  }

  bool wait_until_whole(const std::vector<FileInfo>& files) {
    auto give_up = std::chrono::steady_clock::now() + scaled(60s);
    for (const FileInfo& file : files) {
      std::error_code ec;
      while (fs::file_size(game_ / file.path, ec) != file.size || ec) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
      }
    }
    return true;
  }

  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
  fs::path inner_image_;
  fs::path inner_mount_;
  bool inner_mounted_ = false;
  int crashes_ = 0;
  const fs::path exe_ = temp_ / "install" / "kavo-headless";
};

// A file whose bytes are still on their way to the disk (a download cut short with the
// launcher) reads right. The check may record it only once the bytes are there: a crash keeps
// the file's new length and time and loses the bytes, and a record made before would vouch for
// them from then on.
TEST_F(CrashDurability, TheCacheVouchesOnlyForBytesOnTheDisk) {
  const std::string old_bytes = bytes_of(256 << 10, 1);
  const std::string new_bytes = bytes_of(256 << 10, 2);
  write_file(game_ / "Data" / "a.bin", old_bytes);
  ASSERT_TRUE(succeeds({"sync", "-f", game_.string()}));
  overwrite_in_place(game_ / "Data" / "a.bin", new_bytes);

  std::vector<FileInfo> files = {serve("Data/a.bin", new_bytes)};
  serve_list(files);
  EXPECT_TRUE(check_believes_only_whole_files(files).empty());
  commit_journal(mount_);
  crash();
  std::vector<FileInfo> to_fetch = check_believes_only_whole_files(files);
  // Fetched again, the file is believed after the next crash too.
  if (!to_fetch.empty()) {
    HeadlessRunner fetching = runner();
    EXPECT_TRUE(
        fetching
            .call("download_all_files", {{"filesToUpdate", services::file_infos_to_json(to_fetch)}})
            .contains("ok"));
    EXPECT_EQ(fetching.finish(), 0);
  }
  crash();
  EXPECT_TRUE(check_believes_only_whole_files(files).empty());
}

// The run cut at its steps: while files arrive, once every file but one is written and before
// the run has forced them to disk, and right after its answer. After each crash the check asks
// again for every file whose bytes were lost, and the answer's files are never among them.
TEST_F(CrashDurability, ADownloadCutAtAnyStepLeavesNothingBelievedWrong) {
  enum class Cut { WhileArriving, BeforeTheSync, AfterTheAnswer };
  for (Cut cut : {Cut::WhileArriving, Cut::BeforeTheSync, Cut::AfterTheAnswer}) {
    SCOPED_TRACE(static_cast<int>(cut));
    fs::remove_all(game_);
    fs::create_directories(game_);
    server_.reset();
    std::vector<FileInfo> files;
    for (unsigned i = 0; i < 24; ++i)
      files.push_back(serve("Data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                            bytes_of(64 << 10, 10 + i + 100 * static_cast<unsigned>(cut))));
    serve_list(files);
    // The last file is held back (a byte, then silence until the runner is gone), so the run
    // cannot end while the others are written, however long they take.
    if (cut != Cut::AfterTheAnswer) server_.set_default(files.back().path, "stall_after:1:3600");
    ASSERT_TRUE(succeeds({"sync", "-f", game_.string()}));

    std::vector<FileInfo> answered;
    {
      HeadlessRunner fetching = runner();
      Json call = {{"id", 1},
                   {"cmd", "download_all_files"},
                   {"args", {{"filesToUpdate", services::file_infos_to_json(files)}}}};
      fetching.send_line(call.dump());
      if (cut == Cut::WhileArriving) {
        fetching.wait_for([](const Json& line) {
          return line.value("event", "") == "global_download_progress" &&
                 line["payload"].value("downloaded_bytes", 0) > 0;
        });
      } else if (cut == Cut::BeforeTheSync) {
        ASSERT_TRUE(wait_until_whole({files.begin(), files.end() - 1}));
      } else {
        Json answer = fetching.wait_for([](const Json& line) { return line.contains("id"); });
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        answered = files;
      }
      ::kill(fetching.pid(), SIGKILL);
      fetching.finish();
    }
    crash();
    check_believes_only_whole_files(files);
    for (const FileInfo& file : answered)
      EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), file.hash) << file.path;
  }
}

// A folder of the game folder may be another file system mounted there; the guard lets a file
// beneath it be written. The run's answer vouches for such a file as for any other, so its
// bytes are forced to that file system's disk before the answer too.
TEST_F(CrashDurability, FilesOnAFileSystemMountedInTheGameFolderAreOnItsDiskAtTheAnswer) {
  if (!mount_inside(game_ / "Mounted")) GTEST_SKIP() << "no second loop-mounted file system";
  std::vector<FileInfo> files = {serve("Mounted/Data/a.bin", bytes_of(512 << 10, 7)),
                                 serve("Data/b.bin", bytes_of(64 << 10, 8))};
  serve_list(files);
  ASSERT_TRUE(succeeds({"sync", "-f", (game_ / "Mounted").string()}));
  {
    HeadlessRunner fetching = runner();
    Json answer = fetching.call("download_all_files",
                                {{"filesToUpdate", services::file_infos_to_json(files)}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(fetching.finish(), 0);
  }
  crash_inside();
  for (const FileInfo& file : files)
    EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), file.hash) << file.path;
  EXPECT_TRUE(check_believes_only_whole_files(files).empty());
}

}  // namespace
}  // namespace kavo::testing
