#pragma once

// What the game tests share: a private window folder and settings folder, a game folder with
// the fake game client installed as Binaries/KAVO.exe, the service's server list on the local
// HTTPS server, a window stand-in that records events, and the launcher's log lines.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/event_sink.h"
#include "bridge/reply.h"
#include "commands/dispatcher.h"
#include "core/json.h"
#include "kavolib/game/run.h"
#include "kavolib/game/state.h"
#include "kavolib/global_credentials.h"
#include "services/accounts/auth_info.h"
#include "services/game/launch.h"
#include "state/game_state.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The game tests' bound against a hang, stretched by the wait scale: only a failing test waits
// this long.
inline const std::chrono::milliseconds kWait = scaled(60s);

inline constexpr std::string_view kServerList =
    R"({"servers":[{"id":2801,"name":"Velmor","title":"PvE","category":"Normal","queue":"no",)"
    R"("population":"Low","address":"127.0.0.1","port":7801,"available":1,)"
    R"("unavailable_message":""}],"sort_criterion":3})";

// A private runtime folder for the windows' sockets, and the log lines of this test only.
class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture() {
    capture_log();
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  std::vector<fs::path> sockets() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_ / "kavo-launcher", ec))
      found.push_back(entry.path());
    return found;
  }
  bool wait_for_sockets(std::size_t count) const {
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (sockets().size() != count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  TempDir temp_;
  fs::path runtime_ = temp_ / "run";
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

class GameFixture : public BridgeFixture {
 protected:
  GameFixture() {
    fs::create_directories(game_ / "Binaries");
    fs::copy_file(KAVO_FAKE_GAME_CLIENT_PATH, executable());
    fs::permissions(executable(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_settings(game_.string(), "FRA");
    // Answers quickly enough for tests that wait out a client that never answers.
    kavolib::game::GameLimits limits;
    limits.send_timeout = 1500ms;
    kavolib::game::set_game_limits(limits);

    server_.routes().Get("/gameserver/serverlist.json",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::unique_lock guard(lock_);
                           ++list_requests_;
                           list_queries_.push_back(request.get_param_value("lang") + "/" +
                                                   request.get_param_value("sort"));
                           lists_let_go_.wait(guard, [&] { return !holding_lists_; });
                           response.status = list_status_;
                           response.set_content(list_body_, "application/json");
                         });
    server_.start();
    server_.redirect_clients_here();
  }

  ~GameFixture() override {
    let_lists_go();
    // A test that failed half-way, or ended before its games' last events, must not leave its
    // games behind: release them all and wait until every game task has finished (its last
    // event emitted) and nothing holds the bridge, so no task outlives the window stand-in.
    const auto settled = [] {
      return services::game::game_tasks_running() == 0 && kavolib::credentials_count() == 0 &&
             !kavolib::game::games_hold_window();
    };
    std::set<std::string> released;
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!settled() && std::chrono::steady_clock::now() < give_up) {
      // A client may file its report only after this test has looked.
      for (const std::string& account : accounts_seen())
        if (released.insert(account).second) release(account, {{"exit", 0}});
      std::this_thread::sleep_for(10ms);
    }
    if (!settled()) {
      // Its tasks would emit to a window stand-in that is gone.
      std::cerr << "game tasks still running at the end of the test\n";
      // Nothing is cleaned up after an abort: the test's folders go first.
      std::error_code ec;
      fs::remove_all(temp_.path(), ec);
      fs::remove_all(test_ca().dir, ec);
      std::abort();
    }
    accounts::reset_auth_info();  // the next test starts signed out, as a fresh launcher does
  }

  fs::path executable() const { return game_ / "Binaries" / "KAVO.exe"; }
  fs::path settings_file() const {
    return temp_ / "config" / "BrightfoldData" / "Quellmoor" / "kavo_config.ini";
  }
  void write_settings(const std::string& path, const std::string& lang) {
    write_file(settings_file(), "[game]\r\nlang=" + lang + "\r\npath=" + path + "\r\n");
  }
  void serve_list(int status, std::string body) {
    std::lock_guard guard(lock_);
    list_status_ = status;
    list_body_ = std::move(body);
  }
  // Holds every server-list answer (the request is counted) until let_lists_go().
  void hold_lists() {
    std::lock_guard guard(lock_);
    holding_lists_ = true;
  }
  void let_lists_go() {
    {
      std::lock_guard guard(lock_);
      holding_lists_ = false;
    }
    lists_let_go_.notify_all();
  }
  int list_requests() {
    std::lock_guard guard(lock_);
    return list_requests_;
  }

  static void sign_in(std::string key, std::int32_t user_no, std::string characters = "3|2801,3") {
    accounts::set_auth_info({.auth_key = std::move(key),
                             .user_name = "player",
                             .user_no = user_no,
                             .character_count = std::move(characters)});
  }

  // Runs one command through the dispatcher and waits for its answer.
  bridge::Answer call(std::string_view name) {
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    std::future<bridge::Answer> answered = answer->get_future();
    commands::dispatch_command(name, Json::object(), context_,
                               bridge::Reply(std::string(name), [answer](bridge::Answer a) {
                                 answer->set_value(std::move(a));
                               }));
    if (answered.wait_for(kWait) != std::future_status::ready) return fail("no answer");
    return answered.get();
  }

  // The fake client's scripts, by account name.
  void script(const Json& entries) {
    write_file(game_ / "Binaries" / "fake_client.json", entries.dump());
  }

  // Tells a waiting fake client how to end: {"notice": 1020, "exit": 3} or {"signal": 6}.
  void release(const std::string& account, const Json& how) {
    fs::path path = game_ / "Binaries" / ("release-" + account);
    write_file(fs::path(path) += ".part", how.dump());
    fs::rename(fs::path(path) += ".part", path);
  }

  // The report of the fake client that got `account` as its name; waits for it.
  Json report_of(const std::string& account) {
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const Json& report : reports()) {
        if (report.value("account_name", "") == account) return report;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no report from the client of account " << account;
    return Json::object();
  }

  std::vector<Json> reports() const {
    std::vector<Json> found;
    for (const auto& entry : fs::directory_iterator(game_ / "Binaries")) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("report-") && name.ends_with(".json"))
        found.push_back(Json::parse(read_file(entry.path()), nullptr, false));
    }
    return found;
  }

  std::set<std::string> accounts_seen() const {
    std::set<std::string> accounts;
    for (const Json& report : reports())
      if (report.is_object() && report.contains("account_name"))
        accounts.insert(report["account_name"].get<std::string>());
    return accounts;
  }

  // The events of one game's end: game_status, then game_ended with its user number.
  bool wait_for_end_of(std::int32_t user_no) {
    return window_.wait_until(
        [&](const std::vector<Event>& events) {
          for (const Event& event : events)
            if (event.name == "game_ended" && event.payload == user_no) return true;
          return false;
        },
        kWait);
  }

  fs::path game_ = temp_ / "game";
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (temp_ / "config").c_str()};
  TlsServer server_;
  RecordingSink window_;
  state::GameState game_state_{state::game_status_channel().subscribe()};
  commands::CommandContext context_{window_, &game_state_};

  std::mutex lock_;
  int list_status_ = 200;
  std::string list_body_{kServerList};
  int list_requests_ = 0;
  bool holding_lists_ = false;
  std::condition_variable lists_let_go_;
  std::vector<std::string> list_queries_;
};

}  // namespace kavo::testing
