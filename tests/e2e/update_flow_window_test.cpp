// The update flow in the real launcher window, with the real native side against the local
// HTTPS test services: a returning player's game folder with missing and wrong files is
// checked, downloaded with progress (paused and resumed on the way) and ends ready with the
// right files on disk; with the file server failing, the window ends in the error state, whose
// lasting toast covers no header menu; Check & Repair Files finds a file damaged behind the file
// cache's back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "e2e/support/window_harness.h"
#include "services/game_files/sha256.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kListPath = "gameserver/hash-file.json";
// The file server's address as the launcher knows it; the check asks it for a success status.
constexpr const char* kFileServerPath = "KAVO";

struct GameFile {
  std::string path;
  std::string bytes;
};

std::string bytes_of(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((seed * 131 + i * 31 + i / 4096) % 251);
  return bytes;
}

// Reads the status area, LAUNCH and the toast as the player sees them.
constexpr const char* kReadStatus = R"JS(
  const $ = (id) => document.getElementById(id);
  const shown = (element) => Boolean(element) && element.getClientRects().length > 0;
  const pause = $('btn-pause-resume');
  const toast = $('update-toast');
  done({
    mode: window.App.state.currentUpdateMode,
    downloading: window.App.state.isDownloading,
    states: [...document.querySelectorAll('#home-status-area .status-state.active')].map((e) => e.id),
    text: $('status-string').textContent,
    error: $('status-error-text').textContent,
    label: $('dl-status-label').textContent,
    percent: shown($('progress-percentage')) ? $('progress-percentage').textContent : '',
    sizes: $('downloaded-size').textContent + ' / ' + $('total-size').textContent,
    speed: shown($('download-speed')) ? $('download-speed').textContent : '',
    pause: shown(pause) ? (shown(pause.querySelector('.icon-resume')) ? 'resume' : 'pause') : '',
    launchDisabled: $('launch-game-btn').disabled,
    toastTitle: toast.classList.contains('show') ? $('toast-title').textContent : '',
    toastSubtitle: toast.classList.contains('show') ? $('toast-subtitle').textContent : '',
  });
)JS";

// A returning player: a first game folder was saved, and a token account is signed in.
constexpr const char* kReturningPlayer = R"JS(
  localStorage.setItem('isFirstLaunch', 'false');
  localStorage.setItem('authKey', 'e2e-auth-key');
  localStorage.setItem('userName', 'Aria');
  localStorage.setItem('userNo', '42');
  localStorage.setItem('characterCount', '3');
  localStorage.setItem('kavo_accounts', JSON.stringify([{userNo: '42', userName: 'Aria',
      credentials: null, lastUsed: 1, authMethod: 'oauth', provider: 'discord'}]));
  setTimeout(() => location.reload(), 0);
  return 1;
)JS";

class UpdateFlowInWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // In a folder of its own: the file cache is kept beside the executable.
    place_program(KAVO_LAUNCHER_PATH, launcher_);
    fs::create_directories(game_);
    const fs::path settings = dir_ / "config" / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
    fs::create_directories(settings.parent_path());
    write_file(settings, "[game]\r\nlang=EUR\r\npath=" + game_.string() + "\r\n");
    server_.set_default(kFileServerPath, "status:200");
  }

  // Publishes `files` in the service's list and serves them.
  void publish(const std::vector<GameFile>& files) {
    Json list = Json::array();
    for (const GameFile& file : files) {
      const std::string served = std::string(kFileServerPath) + "/" + file.path;
      server_.add_file(served, file.bytes);
      list.push_back({{"path", file.path},
                      {"hash", services::sha256_hex(file.bytes)},
                      {"size", file.bytes.size()},
                      {"url", server_.url(served)}});
    }
    server_.add_file(kListPath, Json{{"files", list}}.dump());
    server_.set_default(kListPath, "ok");
  }

  void put_in_game_folder(const std::string& path, const std::string& bytes) {
    fs::create_directories((game_ / path).parent_path());
    write_file(game_ / path, bytes);
  }

  // The launcher pointed at the local services: every service host connects to the fault
  // server, which the test CA vouches for.
  std::vector<std::string> switches(double time_scale) const {
    std::vector<std::string> args;
    for (const std::string& entry : server_.connect_to()) {
      args.push_back("--connect-to");
      args.push_back(entry);
    }
    args.push_back("--cainfo");
    args.push_back(test_ca().ca_cert.string());
    args.push_back("--time-scale");
    args.push_back(std::to_string(time_scale));
    return args;
  }

  // Starts the window, and once the page is up, starts it again as a returning player.
  std::string start_as_returning_player(double time_scale) {
    start_driver();
    std::string session = new_session(switches(time_scale), launcher_);
    EXPECT_FALSE(session.empty()) << launcher_trace();
    EXPECT_TRUE(wait_for_page_start(1)) << launcher_trace();
    // The first start has answered its server check (a first launch: no game files checked).
    EXPECT_TRUE(wait_until(
        [&] {
          return run_async(session,
                           "done(document.getElementById('loading-modal').classList"
                           ".contains('hidden'));") == true;
        },
        Bound::step));
    webdriver("POST", "/session/" + session + "/execute/sync",
              {{"script", kReturningPlayer}, {"args", Json::array()}});
    EXPECT_TRUE(wait_for_page_start(2)) << launcher_trace();
    return session;
  }

  Json status(const std::string& session) { return run_async(session, kReadStatus); }

  // Polls the status until `ready` holds for it; answers the last reading.
  Json wait_for_status(const std::string& session, const std::function<bool(const Json&)>& ready,
                       Bound bound, const std::string& what) {
    Json last;
    bool reached = wait_until(
        [&] {
          last = status(session);
          return last.is_object() && ready(last);
        },
        bound);
    EXPECT_TRUE(reached) << "waiting for " << what << "; last status: " << last.dump();
    return last;
  }

  void click(const std::string& session, const std::string& selector) {
    Json element = webdriver("POST", "/session/" + session + "/element",
                             {{"using", "css selector"}, {"value", selector}});
    ASSERT_TRUE(element.is_object() && !element.empty()) << element;
    const std::string id = element.begin().value().get<std::string>();
    webdriver("POST", "/session/" + session + "/element/" + id + "/click", Json::object());
  }

  // Waits until the toast and every open header menu stand whole and clear of each other (the
  // probe answers null while either still moves); answers what was wrong at the last look.
  Json wait_until_clear(const std::string& session) {
    static const std::string probe = read_file(KAVO_SOURCE_DIR "/tests/e2e/menu_clear_probe.js");
    Json problems;
    wait_until(
        [&] {
          problems = run_async(session, "done((" + probe + ")());");
          return problems == Json::array();
        },
        Bound::step);
    return problems;
  }

  FaultServer server_;
  fs::path launcher_ = dir_ / "bin" / "kavo-launcher";
  fs::path game_ = dir_ / "game";
};

bool in_state(const Json& status, const std::string& state) {
  return status["states"] == Json::array({state});
}

TEST_F(UpdateFlowInWindow, MissingAndWrongFilesAreDownloadedWithProgressPausedResumedAndReady) {
  const std::vector<GameFile> files = {
      {"Data/core.pak", bytes_of(3'000'000, 1)},
      {"Data/maps/world.pak", bytes_of(6'000'000, 2)},
      {"Data/ui.pak", bytes_of(2'000'000, 3)},
      {"Binaries/readme.txt", bytes_of(10'000, 4)},
  };
  publish(files);
  put_in_game_folder("Data/core.pak", files[0].bytes);        // right
  put_in_game_folder("Data/ui.pak", bytes_of(2'000'000, 9));  // wrong, same size
  // Slow enough to watch and to pause on a loaded machine: the list for a moment, every game
  // file at 600 kB/s, and the largest one's first transfer at 100 kB/s (a minute), so the
  // pause always lands before the run could end.
  server_.script(kListPath, {"slow:500"});
  server_.script(std::string(kFileServerPath) + "/Data/maps/world.pak", {"slow:100000"});
  server_.set_default("*", "slow:600000");

  std::string session = start_as_returning_player(0.2);
  Json checking = wait_for_status(
      session, [](const Json& s) { return in_state(s, "status-checking"); }, Bound::step,
      "the check");
  EXPECT_TRUE(checking["launchDisabled"].get<bool>());
  screenshot("window-checking.png");

  auto progressing = [](const Json& s) {
    return in_state(s, "status-downloading") && s["percent"] != "0%" && s["percent"] != "" &&
           s["speed"] != "" && s["speed"] != "0.00 B/s";
  };
  wait_for_status(session, progressing, Bound::step, "download progress");

  // Pause: the native run stops, the page shows its count.
  click(session, "#btn-pause-resume");
  Json paused = wait_for_status(
      session,
      [](const Json& s) {
        return s["mode"] == "paused" && s["downloading"] == false && s["label"] == "Paused";
      },
      Bound::step, "the pause");
  EXPECT_EQ(paused["pause"], "resume");
  EXPECT_EQ(paused["speed"], "");
  EXPECT_GE(command_count("cancel_downloads"), 1u);
  EXPECT_GE(command_count("get_downloaded_bytes"), 1u);
  screenshot("window-paused.png");

  // Resume: a fresh check, then the rest with its progress.
  click(session, "#btn-pause-resume");
  Json downloading =
      wait_for_status(session, progressing, Bound::step, "progress after the resume");
  EXPECT_EQ(downloading["label"], "Downloading files...");
  EXPECT_EQ(downloading["pause"], "pause");
  EXPECT_TRUE(downloading["launchDisabled"].get<bool>());
  EXPECT_NE(downloading["sizes"].get<std::string>().find(" / 7.64 MB"), std::string::npos)
      << downloading.dump();
  screenshot("window-downloading.png");

  // The run ends ready.
  Json ready = wait_for_status(
      session, [](const Json& s) { return s["mode"] == "ready"; }, Bound::flow, "the ready state");
  EXPECT_TRUE(in_state(ready, "status-ready")) << ready.dump();
  EXPECT_EQ(ready["text"], "Ready to play");
  EXPECT_EQ(ready["pause"], "");
  EXPECT_FALSE(ready["launchDisabled"].get<bool>());
  EXPECT_EQ(command_count("download_all_files"), 2u);
  EXPECT_EQ(command_count("get_files_to_update"), 2u);
  screenshot("window-ready.png");

  for (const GameFile& file : files) {
    ASSERT_TRUE(fs::exists(game_ / file.path)) << file.path;
    EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), services::sha256_hex(file.bytes))
        << file.path;
  }
  close_from_page(session);
}

TEST_F(UpdateFlowInWindow, AFailingFileServerEndsInTheErrorState) {
  publish({{"Data/maps/world.pak", bytes_of(400'000, 2)}, {"Data/ui.pak", bytes_of(300'000, 3)}});
  server_.set_default("*", "status:503");
  server_.set_default(kListPath, "ok");
  server_.set_default(kFileServerPath, "status:200");

  // Five quick retries end each file: at this scale the retries wait at most about 6 s in all,
  // and the stall limit stays at its shipped two minutes.
  std::string session = start_as_returning_player(0.2);
  Json failed = wait_for_status(
      session, [](const Json& s) { return s["toastTitle"] == "Update Error"; }, Bound::flow,
      "the failure");
  Json settled = wait_for_status(
      session, [](const Json& s) { return s["mode"] == "error" && s["downloading"] == false; },
      Bound::step, "the download's answer");
  EXPECT_TRUE(in_state(settled, "status-error")) << settled.dump();
  EXPECT_EQ(settled["error"], "Error");
  EXPECT_EQ(settled["toastTitle"], "Update Error");
  const std::string report = settled["toastSubtitle"].get<std::string>();
  EXPECT_TRUE(report.starts_with("2 file(s) failed to download: ")) << report;
  EXPECT_NE(report.find("503"), std::string::npos) << report;
  EXPECT_TRUE(settled["launchDisabled"].get<bool>());
  screenshot("window-error.png");

  // The lasting error toast covers no header menu: the player picks each language from the list
  // and opens each menu while it is out; the toast stands aside and comes back.
  EXPECT_EQ(wait_until_clear(session), Json::array());
  for (const std::string code : {"GER", "FRA", "RUS", "EUR"}) {
    SCOPED_TRACE(code);
    click(session, "#language-button");
    EXPECT_EQ(wait_until_clear(session), Json::array()) << "the language list";
    if (code == "RUS") screenshot("window-toast-beside-language-list.png");
    click(session, "#language-list [data-lang=\"" + code + "\"]");
    EXPECT_TRUE(
        wait_until([&] { return run_async(session, "done(window.App.currentLanguage);") == code; },
                   Bound::step));
    EXPECT_EQ(wait_until_clear(session), Json::array()) << "the language list closed";
    for (const std::string button : {"#account-btn", "#settings-button"}) {
      click(session, button);
      EXPECT_EQ(wait_until_clear(session), Json::array()) << button << " open";
      if (code == "GER") screenshot("window-toast-beside-" + button.substr(1) + ".png");
      click(session, button);
      EXPECT_EQ(wait_until_clear(session), Json::array()) << button << " closed";
    }
  }
  EXPECT_EQ(status(session)["toastTitle"], "Update Error");
  close_from_page(session);
}

// A file whose bytes changed under the length and time the file cache knows (a failing disk, a
// tool that puts times back): start-up lets the cache vouch for it, Check & Repair Files reads
// every file, finds it and fetches it again.
TEST_F(UpdateFlowInWindow, CheckAndRepairFetchesAFileDamagedBehindTheCachesBack) {
  const std::vector<GameFile> files = {
      {"Data/core.pak", bytes_of(300'000, 1)},
      {"Data/ui.pak", bytes_of(200'000, 3)},
  };
  publish(files);
  for (const GameFile& file : files) put_in_game_folder(file.path, file.bytes);

  std::string session = start_as_returning_player(0.2);
  const fs::path cache = launcher_.parent_path() / "file_cache.json";
  Json ready = wait_for_status(
      session, [](const Json& s) { return s["mode"] == "ready"; }, Bound::flow,
      "the start-up check");
  EXPECT_TRUE(in_state(ready, "status-ready")) << ready.dump();
  EXPECT_EQ(command_count("download_all_files"), 0u);
  ASSERT_TRUE(fs::exists(cache));

  // Other bytes of the same length, with the file's times put back.
  const fs::path damaged = game_ / files[1].path;
  struct stat info {};
  ASSERT_EQ(::stat(damaged.c_str(), &info), 0);
  write_file(damaged, bytes_of(200'000, 9));
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);

  click(session, "#settings-button");
  click(session, "#menu-check-repair-files");
  Json repaired = wait_for_status(
      session,
      [&](const Json& s) {
        return s["mode"] == "ready" && command_count("download_all_files") == 1;
      },
      Bound::flow, "the repair");
  EXPECT_TRUE(in_state(repaired, "status-ready")) << repaired.dump();
  EXPECT_FALSE(repaired["launchDisabled"].get<bool>());
  EXPECT_EQ(command_count("get_files_to_update"), 2u);
  for (const GameFile& file : files) {
    EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), services::sha256_hex(file.bytes))
        << file.path;
  }
  close_from_page(session);
}

}  // namespace
}  // namespace kavo::testing
