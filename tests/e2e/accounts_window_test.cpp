// The home content, a password sign-in and a launch in the real launcher window, with the real
// native side: every service host answers from one local website (the test CA vouches for it),
// the saved password goes into a Secret Service on the test's own session bus, and the game
// folder holds the fake game client. Afterwards no trace of the password may be found in web
// storage, log.txt or any file of the test's home.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "e2e/support/window_harness.h"
#include "integration/accounts_website.h"
#include "support/secret_service.h"
#include "support/tls_server.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "hunter2";

// The forum's feed, one element a line as the forum writes it.
constexpr const char* kNewsFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0">
<channel>
<title>News</title>
<item>
<title>Marsh roads open &amp; guild week</title>
<link>https://forum.brightfold.example/forum/thread/14/</link>
</item>
<item>
<title>&lt;img src=x onerror=alert(1)&gt;</title>
<link>javascript:alert(1)</link>
</item>
</channel>
</rss>
)";

constexpr const char* kStartPage = R"({
  "WARTUNG_enabled": true,
  "WARTUNG_info_text": "Maintenance on Thursday from 06:00 to 08:00.",
  "Advertisement_mid_img_url": "https://launcher.kavo.example/gameserver/card.webp",
  "Advertisement_mid_text": "Guild week",
  "Advertisement_mid_img_link_url": "https://forum.brightfold.example/forum/thread/15/"
})";

// A returning player whose game folder is set, with no account yet.
constexpr const char* kReturningPlayer = R"JS(
  localStorage.clear();
  localStorage.setItem('isFirstLaunch', 'false');
  setTimeout(() => location.reload(), 0);
  return 1;
)JS";

constexpr const char* kReadHome = R"JS(
  const $ = (id) => document.getElementById(id);
  done({
    news: [...document.querySelectorAll('#news-feed-list .news-item')].map(
        (a) => [a.textContent, a.getAttribute('href')]),
    players: $('player-count').textContent,
    maintenance: $('maintenance-container').classList.contains('show') ?
        $('NewsWartungTextId').textContent : '',
    card: $('AdTextId2').textContent,
    account: $('account-name').textContent,
    status: $('status-string').textContent,
  });
)JS";

constexpr const char* kAddAccount = R"JS(
  const $ = (id) => document.getElementById(id);
  $('account-btn').click();
  $('account-add-btn').click();
  $('add-account-username').value = 'bob';
  // Spelled so that no command to the driver carries the password itself.
  $('add-account-password').value = 'hunter' + (1 + 1);
  $('add-account-submit').click();
  done(true);
)JS";

constexpr const char* kReadLaunch = R"JS(
  const $ = (id) => document.getElementById(id);
  done({
    status: $('status-string').textContent,
    launchDisabled: $('launch-game-btn').disabled,
    playing: $('account-status-dot').classList.contains('playing'),
    authKey: localStorage.getItem('authKey'),
  });
)JS";

constexpr const char* kWebStorage = R"JS(
  done(JSON.stringify({local: {...localStorage}, session: {...sessionStorage}}));
)JS";

class AccountsInWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    session_bus_ = secrets_.bus_address();
    // The fake game client as the game, told to stay until the test releases it.
    fs::create_directories(game_ / "Binaries");
    fs::copy_file(KAVO_FAKE_GAME_CLIENT_PATH, game_ / "Binaries" / "KAVO.exe");
    fs::permissions(game_ / "Binaries" / "KAVO.exe", fs::perms::owner_all);
    write_file(game_ / "Binaries" / "fake_client.json", R"({"4711": {"wait": true}})");
    const fs::path settings = dir_ / "config" / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
    fs::create_directories(settings.parent_path());
    write_file(settings, "[game]\r\nlang=EUR\r\npath=" + game_.string() + "\r\n");
    site_.serve("/KAVO", "text/plain", "ok");
    site_.serve("/gameserver/hash-file.json", "application/json", R"({"files":[]})");
    site_.serve("/gameserver/Launcher_StartPage_News.json", "application/json", kStartPage);
    site_.serve("/forum/thread-list-rss-feed/24/", "application/rss+xml", kNewsFeed);
    site_.serve("/api/latest.php", "application/json", R"({"latest":{"players":1234}})");
    site_.serve("/gameserver/serverlist.json", "application/json",
                R"({"servers":[{"id":2801,"name":"Velmor","title":"PvE","category":"Normal",)"
                R"("queue":"no","population":"Low","address":"127.0.0.1","port":7801,)"
                R"("available":1,"unavailable_message":""}],"sort_criterion":3})");
  }

  std::vector<std::string> switches() const {
    std::vector<std::string> args;
    for (const std::string& entry : connect_to_entries(site_.port())) {
      args.push_back("--connect-to");
      args.push_back(entry);
    }
    args.push_back("--cainfo");
    args.push_back(test_ca().ca_cert.string());
    return args;
  }

  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // The fake client's report, once it has written one.
  Json client_report() const {
    for (const auto& entry : fs::directory_iterator(game_ / "Binaries")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("report-") && name.ends_with(".json"))
        return Json::parse(read_text(entry.path()), nullptr, false);
    }
    return Json();
  }

  // The test's files (home, XDG folders, the launcher's log) that hold `text`.
  std::vector<std::string> files_holding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(
             dir_.path(), fs::directory_options::skip_permission_denied)) {
      if (!entry.is_regular_file()) continue;
      if (read_text(entry.path()).find(text) != std::string::npos)
        found.push_back(entry.path().string());
    }
    return found;
  }

  PrivateSecretService secrets_;
  AccountsWebsite site_;
  fs::path game_ = dir_ / "game";
};

TEST_F(AccountsInWindow, HomeContentSignInWithThePasswordOnlyInTheSecretServiceAndALaunch) {
  start_driver();
  const std::string session = new_session(switches());
  ASSERT_FALSE(session.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start(1)) << launcher_trace();
  ASSERT_EQ(run_async(session, std::string("done((() => {") + kReturningPlayer + "})());"), 1);
  ASSERT_TRUE(wait_for_page_start(2)) << launcher_trace();

  Json home;
  ASSERT_TRUE(wait_until(
      [&] {
        home = run_async(session, kReadHome);
        return home.is_object() && home["players"] == "1234" && home["news"].size() == 2 &&
               home["card"] == "Guild week";
      },
      Bound::step))
      << home.dump() << launcher_trace();
  EXPECT_EQ(home["news"][0],
            Json::array({"Marsh roads open & guild week",
                         "https://forum.brightfold.example/forum/thread/14/?l=1"}));
  EXPECT_EQ(home["news"][1], Json::array({"<img src=x onerror=alert(1)>", "#"}));
  EXPECT_EQ(home["maintenance"], "Maintenance on Thursday from 06:00 to 08:00.");
  EXPECT_EQ(home["account"], "Not logged in");
  screenshot("window-home-content.png");

  ASSERT_EQ(run_async(session, kAddAccount), true);
  ASSERT_TRUE(wait_until(
      [&] {
        home = run_async(session, kReadHome);
        return home.is_object() && home["account"] == "bob";
      },
      Bound::step))
      << home.dump() << launcher_trace();
  EXPECT_EQ(home["status"], "Ready to play");
  EXPECT_EQ(secrets_.count_entries("kavo-user-no", "4711"), 1u);
  screenshot("window-signed-in.png");

  // LAUNCH: the client gets the account and its ticket, and the window shows it playing until
  // the client ends.
  ASSERT_EQ(run_async(session, "document.getElementById('launch-game-btn').click(); done(true);"),
            true);
  Json report;
  ASSERT_TRUE(wait_until(
      [&] {
        report = client_report();
        return report.is_object() && report.contains("world_reply");
      },
      Bound::step))
      << launcher_trace();
  Json launch;
  ASSERT_TRUE(wait_until(
      [&] {
        launch = run_async(session, kReadLaunch);
        return launch.is_object() && launch["playing"] == true;
      },
      Bound::step))
      << launch.dump() << launcher_trace();
  EXPECT_EQ(report["account_name"], "4711");
  EXPECT_EQ(report["session_ticket"], launch["authKey"]);
  EXPECT_EQ(launch["status"], "In Game");
  EXPECT_EQ(launch["launchDisabled"], true);
  screenshot("window-in-game.png");

  write_file(game_ / "Binaries" / "release-4711.part", R"({"exit": 0})");
  fs::rename(game_ / "Binaries" / "release-4711.part", game_ / "Binaries" / "release-4711");
  ASSERT_TRUE(wait_until(
      [&] {
        launch = run_async(session, kReadLaunch);
        return launch.is_object() && launch["playing"] == false;
      },
      Bound::step))
      << launch.dump() << launcher_trace();
  EXPECT_EQ(launch["status"], "Ready to play");
  EXPECT_EQ(launch["launchDisabled"], false);

  const Json storage = run_async(session, kWebStorage);
  ASSERT_TRUE(storage.is_string());
  EXPECT_NE(storage.get<std::string>().find("4711"), std::string::npos) << storage.dump();
  EXPECT_EQ(storage.get<std::string>().find(kPassword), std::string::npos) << storage.dump();

  // Everything the launcher wrote (its log, the web view's storage, the settings) is in the
  // test's folders.
  close_from_page(session);
  EXPECT_EQ(files_holding(kPassword), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavo::testing
