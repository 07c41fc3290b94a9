// The launch command and the game run with the real fake game client: events, log lines, what
// the client is handed and how, several accounts at once, and every way a launch can fail.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "integration/game_fixture.h"
#include "kavolib/logger.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/process.h"

namespace kavo::testing {
namespace {

using GameLaunchTest = GameFixture;

// Turns each event into "name payload-as-JSON" so a whole event sequence can be compared with one
// list of strings; a string payload keeps its JSON quotes, which is why the expected game_status
// entries below carry escaped quotes.
std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const Event& event : events) names.push_back(event.name + " " + event.payload.dump());
  return names;
}

// Counts the game_status_changed events whose payload is false and reports whether at least count
// of them have arrived, so it can serve as a wait condition while events keep accumulating in
// window_.
bool status_false_count(const std::vector<Event>& events, std::size_t count) {
  std::size_t seen = 0;
  for (const Event& event : events)
    seen += event.name == "game_status_changed" && event.payload == false;
  // With >= the condition stays true once reached, so a wait that polls only after a later false
  // event still succeeds.
  return seen >= count;
}

// One game is launched, kept running by its script so its state can be checked mid-run, then
// released with exit 0 so its end can be traced through events, sockets and the log.
TEST_F(GameLaunchTest, OneGameFromLaunchToItsEnd) {
  sign_in("K-1\xE2\x82\xAC", 4711);  // a ticket with a non-ASCII character goes out as UTF-8
  // The "wait" entry keeps client 4711 alive after its exchange until release is called for it;
  // without it the running count and socket checks below would race with the game's end.
  script({{"4711", {{"wait", true}}}});
  EXPECT_EQ(call("handle_launch_game"), Json("Game launch initiated"));

  // The client's report records what it saw from inside: its argv, working folder, parent, open
  // descriptors, signal state and each bridge answer.
  Json report = report_of("4711");
  // How the game was started: one argument, our working folder, nothing of ours inherited.
  EXPECT_EQ(report["argv"], Json::array({executable().string(), "-LANGUAGEEXT=FRA"}));
  EXPECT_EQ(report["cwd"], fs::current_path().string());
  // The parent pid equals this test process, so the game is a direct child of the launcher running
  // here.
  EXPECT_EQ(report["ppid"], ::getpid());
  // Only descriptors 0, 1 and 2 are open in the child: no socket or file of the launcher is passed
  // on to the game.
  EXPECT_EQ(report["fds"], Json::array({0, 1, 2}));
  // The child starts with SIGPIPE at its default action and an empty signal mask, whatever the
  // launcher itself has set.
  EXPECT_EQ(report["sigpipe"], "default");
  EXPECT_EQ(report["blocked_signals"], 0);
  // What it was told over the bridge.
  EXPECT_EQ(report["account_name_hex"], "34 00 37 00 31 00 31 00");
  // The ticket, non-ASCII byte sequence included, reaches the client byte for byte.
  EXPECT_EQ(report["session_ticket"], "K-1\xE2\x82\xAC");
  EXPECT_EQ(report["lobby_reply_hex"], "");
  EXPECT_EQ(report["world_reply"], "World 1");
  // Each report entry is a request with its result in position 1; every bridge request must have
  // been answered with 1.
  for (const Json& result : report["results"]) EXPECT_EQ(result[1], 1) << result.dump();
  Json servers = report["server_list"];
  ASSERT_TRUE(servers.is_object()) << report.dump();
  EXPECT_EQ(servers["last_server_id"], 2800);
  EXPECT_EQ(servers["sort_criterion"], 3);
  EXPECT_EQ(servers["servers"], Json::parse(R"([{"id":2801,"name":"Velmor","category":"Normal",
      "title":"PvE","queue":"no","population":"Low","address":2130706433,"port":7801,
      "available":1,"unavailable_message":""}])"));
  // list_queries_ collects the server-list queries the fixture received; exactly one is made per
  // launch, with the form shown.
  EXPECT_EQ(list_queries_, std::vector<std::string>{"ger/3"});

  // While the scripted client waits, the launcher reports one running game and exactly one window
  // socket exists.
  EXPECT_EQ(call("get_game_status"), Json(true));
  EXPECT_EQ(call("get_running_game_count"), Json(1));
  EXPECT_EQ(sockets().size(), 1u);

  release("4711", {{"exit", 0}});
  // The first false status marks the end of this only game; the checks below rely on that point
  // having been reached.
  ASSERT_TRUE(window_.wait_until([](const auto& e) { return status_false_count(e, 1); }, kWait));
  // The full event order of a clean exit: status true on launch, the exit text, game_ended with
  // the account, and status false last.
  EXPECT_EQ(names_of(window_.events()),
            (std::vector<std::string>{"game_status_changed true",
                                      "game_status \"Game exited with status: "
                                      "ExitStatus(ExitStatus(0))\"",
                                      "game_ended 4711", "game_status_changed false"}));
  EXPECT_TRUE(wait_for_sockets(0)) << "the window closes after the last game";
  EXPECT_TRUE(wait_for_log("Window cleanup complete for this instance", kWait));
  EXPECT_EQ(call("get_game_status"), Json(false));
  EXPECT_EQ(call("get_running_game_count"), Json(0));

  // log_lines_with keeps only the lines containing one of these fragments, in log order; sixteen
  // fragments and sixteen lines mean each one matched exactly one line.
  std::vector<std::string> run = log_lines_with(
      {"Starting run_game", "User Info", "Game instance starting", "Launching game for",
       "IPC window", "Window created with HWND: 0x", "Game process spawned", "Stored credentials",
       "Account Name Request", "Session Ticket Request", "Server list request successful",
       "Game process exited", "Removed credentials", "Synthesized", "All game instances",
       "Received WM_GAME_EXITED message"});
  // On a count mismatch the failure message shows every picked line, one per row.
  ASSERT_EQ(run.size(), 16u) << fmt::format("{}", fmt::join(run, "\n"));
  // The pid reported by the client itself must match the pid the launcher logged for the spawn,
  // credentials and account request.
  pid_t pid = report["pid"];
  // Indexes 4, 9, 10, 12 and 15 are not compared word for word; the count above already proves
  // those lines exist in that order.
  EXPECT_EQ(run[0], "INFO - Starting run_game function");
  EXPECT_EQ(run[1], "INFO - User Info - Characters_count: 3|2801,3, Lang: FRA, Game Path: " +
                        executable().string());
  EXPECT_EQ(run[2], "INFO - Game instance starting (currently 0 running)");
  EXPECT_EQ(run[3], "INFO - Launching game for account: 4711");
  EXPECT_EQ(run[5], "INFO - IPC window created (first game launch)");
  EXPECT_EQ(run[6], fmt::format("INFO - Game process spawned with PID: {}", pid));
  EXPECT_EQ(run[7], fmt::format("INFO - Stored credentials for PID {} (account: 4711)", pid));
  EXPECT_EQ(run[8], fmt::format("INFO - Account Name Request from PID {} - found per-PID "
                                "credentials",
                                pid));
  EXPECT_EQ(run[11], "INFO - Game process exited with status: ExitStatus(ExitStatus(0))");
  EXPECT_EQ(run[13], "INFO - Synthesized GameExit (1020) event after process exit");
  EXPECT_EQ(run[14], "INFO - All game instances exited, status set to not running");
  // No line of the whole log may contain "K-1", the ticket's start, so the ticket is kept out of
  // the log in any form.
  for (const std::string& line : log_lines())
    EXPECT_EQ(line.find("K-1"), std::string::npos) << "the session ticket reached the log";
}

// Four ways a game can end; each decides the status text, and only an end without a notice adds a
// synthesized line. SIGABRT is signal 6, shown as 134, that is 128 + 6.
TEST_F(GameLaunchTest, HowTheGameEndsDecidesItsStatusAndTheSynthesizedLine) {
  struct Case {
    const char* name;
    Json how;
    const char* status;
    const char* synthesized;  // empty: none
  };
  const std::vector<Case> cases = {
      {"exit 1",
       {{"exit", 1}},
       "ExitStatus(ExitStatus(1))",
       "ERROR - Synthesized GameCrash (1021) event after abnormal process exit"},
      {"killed by SIGABRT",
       {{"signal", 6}},
       "ExitStatus(ExitStatus(134))",
       "ERROR - Synthesized GameCrash (1021) event after abnormal process exit"},
      {"GameExit notice", {{"notice", 1020}, {"exit", 0}}, "ExitStatus(ExitStatus(0))", ""},
      {"GameCrash notice", {{"notice", 1021}, {"exit", 7}}, "ExitStatus(ExitStatus(7))", ""},
  };
  // The number is bumped before each case, so the four games use accounts 101 to 104 and never
  // share one.
  std::int32_t user_no = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++user_no;
    sign_in("key", user_no);
    script({{std::to_string(user_no), {{"wait", true}}}});
    ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
    report_of(std::to_string(user_no));
    // For a case without a synthesized line the count is taken over every "Synthesized" line, so
    // the check at the end asserts that none at all was added.
    const std::string synthesized = *c.synthesized ? c.synthesized : "Synthesized";
    // Lines from earlier cases stay in the log, so only the growth from this count onward is
    // compared.
    std::size_t before = log_count(synthesized);
    release(std::to_string(user_no), c.how);
    ASSERT_TRUE(wait_for_end_of(user_no));
    std::vector<Event> events = window_.events();
    // Events from earlier cases remain in window_, so searching from the back finds this case's
    // own game_status event.
    auto status = std::ranges::find(events.rbegin(), events.rend(), "game_status", &Event::name);
    EXPECT_EQ(status->payload, std::string("Game exited with status: ") + c.status);
    // Waiting until the window is gone makes the next case create it again, which is why the log
    // reports the window class being reused.
    ASSERT_TRUE(wait_for_sockets(0));
    EXPECT_EQ(log_count(synthesized), before + (*c.synthesized ? 1 : 0));
  }
  // The two notice cases leave their own lines: an ordinary end for 1020 and a crash for 1021.
  EXPECT_TRUE(log_has("INFO - Game ended"));
  EXPECT_TRUE(log_has("ERROR - Game crash detected"));
  EXPECT_TRUE(log_has("Window class LAUNCHER_CLASS already registered, reusing (instance 3)"));
}

// Two accounts run together through one window; ends, resets and the status flag are checked while
// one or both still run.
TEST_F(GameLaunchTest, TwoAccountsPlayAtOnceThroughOneWindow) {
  script({{"4711", {{"wait", true}}}, {"-5", {{"wait", true}}}});
  sign_in("ticket-a", 4711);
  ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  Json a = report_of("4711");
  sign_in("ticket-b", -5);  // a negative user number is an account like any other
  ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  Json b = report_of("-5");

  EXPECT_EQ(a["session_ticket"], "ticket-a");
  EXPECT_EQ(b["session_ticket"], "ticket-b");
  EXPECT_EQ(b["account_name_hex"], "2D 00 35 00");
  // Both clients report the same socket path, so the second launch found and reused the first
  // window.
  EXPECT_EQ(a["socket"], b["socket"]) << "the second game reuses the window";
  EXPECT_EQ(sockets().size(), 1u);
  EXPECT_TRUE(log_has("INFO - Multi-client: 1 game(s) already running, launching another"));
  EXPECT_TRUE(log_has("INFO - Reusing existing IPC window (multi-client launch)"));
  EXPECT_EQ(call("get_running_game_count"), Json(2));

  // A reset while both run takes nothing from them.
  EXPECT_EQ(call("reset_launch_state"), Json(nullptr));
  EXPECT_EQ(call("get_running_game_count"), Json(2));
  EXPECT_EQ(call("get_game_status"), Json(true));
  EXPECT_EQ(state::game_status_channel().current(), true);

  // A announces its end; B ends later without a word: the one flag covers both.
  release("4711", {{"notice", 1020}, {"exit", 0}});
  ASSERT_TRUE(wait_for_end_of(4711));
  EXPECT_TRUE(log_has("INFO - Game instance exited, 1 still running"));
  EXPECT_TRUE(log_has("INFO - Skipping WM_GAME_EXITED - 1 other game(s) still using IPC window"));
  // No false status yet: the status stays true while B runs, and the window keeps its one socket.
  EXPECT_FALSE(status_false_count(window_.events(), 1)) << "B still runs";
  EXPECT_EQ(sockets().size(), 1u);
  EXPECT_EQ(call("get_running_game_count"), Json(1));

  // B exits 3 without any notice; only now does the status turn false and the window close.
  release("-5", {{"exit", 3}});
  ASSERT_TRUE(wait_for_end_of(-5));
  ASSERT_TRUE(window_.wait_until([](const auto& e) { return status_false_count(e, 1); }, kWait));
  std::vector<std::string> names = names_of(window_.events());
  EXPECT_EQ(names.back(), "game_status_changed false");
  EXPECT_NE(std::ranges::find(names,
                              "game_status \"Game exited with status: "
                              "ExitStatus(ExitStatus(3))\""),
            names.end());
  // Not even B's silent non-zero exit adds a synthesized line, unlike the exit 1 case of the
  // previous test.
  EXPECT_EQ(log_count("Synthesized"), 0u);
  EXPECT_TRUE(wait_for_sockets(0));

  // With nothing running the reset does what it always did.
  EXPECT_EQ(call("reset_launch_state"), Json(nullptr));
  // The count of 2 shows the earlier reset during play also logged completion, even though it took
  // nothing from the running games.
  EXPECT_EQ(log_count("INFO - Global state reset completed"), 2u);
  EXPECT_EQ(state::game_status_channel().current(), false);
  // The window handle is read under its own lock; after the reset it holds no window.
  std::lock_guard guard(kavolib::game::WINDOW_HANDLE().lock);
  EXPECT_FALSE(kavolib::game::WINDOW_HANDLE().value);
}

// Two launches of the same account race each other; they must share one newly made window and both
// clients must get their credentials.
TEST_F(GameLaunchTest, TwoLaunchesAtOnceShareOneNewWindow) {
  script({{"77", {{"wait", true}}}});
  sign_in("k", 77);
  // The first launch runs on another thread while this thread starts the second, so both reach
  // window creation at the same time.
  std::future<Result<Json>> first =
      std::async(std::launch::async, [&] { return call("handle_launch_game"); });
  EXPECT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  EXPECT_EQ(first.get(), Json("Game launch initiated"));
  // Counts reports from account 77; both are awaited by polling every 10 ms for up to kWait.
  auto both_reported = [&] {
    return std::ranges::count_if(
               reports(), [](const Json& r) { return r.value("account_name", "") == "77"; }) == 2;
  };
  auto give_up = std::chrono::steady_clock::now() + kWait;
  while (!both_reported() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(both_reported());
  std::vector<Json> two = reports();
  EXPECT_EQ(two[0]["socket"], two[1]["socket"]);
  EXPECT_EQ(two[0]["session_ticket"], "k");
  EXPECT_EQ(two[1]["session_ticket"], "k");
  // Only one creation line: the losing launch reused the window the other made.
  EXPECT_EQ(log_count("INFO - IPC window created (first game launch)"), 1u);
  EXPECT_EQ(call("get_running_game_count"), Json(2));

  // Both clients run as account 77, so this one release ends both games.
  release("77", {{"exit", 0}});
  // The two tasks end in either order: the status may turn false before the second end event.
  auto both_ended = [](const std::vector<Event>& events) {
    return std::ranges::count(names_of(events), std::string("game_ended 77")) == 2 &&
           status_false_count(events, 1);
  };
  ASSERT_TRUE(window_.wait_until(both_ended, kWait));
  EXPECT_TRUE(wait_for_sockets(0));
}

// Eight launches one after another, each client exiting right after its exchange, so a new launch
// can meet a window that is closing.
TEST_F(GameLaunchTest, LaunchesRightAfterTheLastGameEndedAllGetTheirAnswers) {
  // Each client ends right after its exchange, and the next launch starts as it ends.
  constexpr int kLaunches = 8;
  for (int i = 0; i < kLaunches; ++i) {
    sign_in("t" + std::to_string(i), 500 + i);
    ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
    Json report = report_of(std::to_string(500 + i));
    EXPECT_EQ(report["session_ticket"], "t" + std::to_string(i));
    for (const Json& result : report["results"]) EXPECT_EQ(result[1], 1) << result.dump();
  }
  // Every launch must end with its own game_ended event; eight are awaited in all.
  ASSERT_TRUE(window_.wait_until(
      [](const std::vector<Event>& events) {
        return std::ranges::count_if(
                   events, [](const Event& e) { return e.name == "game_ended"; }) == kLaunches;
      },
      kWait));
  EXPECT_TRUE(wait_for_sockets(0));
  // Every stored credentials record was removed when its game ended.
  EXPECT_EQ(kavolib::credentials_count(), 0u);
}

// Each case is refused before anything starts, and the error text shows how the executable path is
// formed from the settings.
TEST_F(GameLaunchTest, RefusedLaunchesStartNothing) {
  // A game folder that has Binaries but no executable, for the "no executable" case.
  fs::create_directories(temp_ / "no-exe" / "Binaries");
  struct Case {
    const char* name;
    std::string key;
    std::int32_t user_no;
    std::string settings;  // the file's content; empty: the fixture's
    std::string error;
  };
  // Builds a settings file with CRLF lines, language GER and the given folder as the path.
  auto with_path = [](const fs::path& path) {
    return "[game]\r\nlang=GER\r\npath=" + path.string() + "\r\n";
  };
  // The executable path is the folder joined with Binaries/KAVO.exe: an empty path leaves only
  // Binaries/KAVO.exe, and a file given as the folder is still joined with a slash.
  const std::vector<Case> cases = {
      {"not signed in", "", 0, "", "Not authenticated. Please log in first."},
      {"no key, user 7", "", 7, "", "Not authenticated. Please log in first."},
      {"user 0", "k", 0, "", "User not authenticated (user_no is 0)"},
      {"no folder key", "k", 1, "[game]\r\nlang=GER\r\n", "Game path not found in config"},
      {"missing folder", "k", 1, with_path(temp_ / "nowhere"),
       "Game executable not found at: " + (temp_ / "nowhere/Binaries/KAVO.exe").string()},
      {"no folder chosen", "k", 1, "[game]\r\nlang=GER\r\npath=\r\n",
       "Game executable not found at: Binaries/KAVO.exe"},
      {"no executable", "k", 1, with_path(temp_ / "no-exe/"),
       "Game executable not found at: " + (temp_ / "no-exe/Binaries/KAVO.exe").string()},
      {"a file as the folder", "k", 1, with_path(executable()),
       "Game executable not found at: " + executable().string() + "/Binaries/KAVO.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(c.key, c.user_no);
    // An empty settings field keeps the settings file already in place.
    if (!c.settings.empty()) write_file(settings_file(), c.settings);
    EXPECT_EQ(call("handle_launch_game"), fail(c.error));
    // The fixture's settings are written back after each case, so the next case changes only what
    // it sets itself.
    write_settings(game_.string(), "FRA");
  }
  // No refused launch sent an event or opened a window socket.
  EXPECT_TRUE(window_.events().empty());
  EXPECT_TRUE(sockets().empty());
}

// The executable exists by path but cannot be run; the launch is still accepted, then reports the
// failure and cleans up.
TEST_F(GameLaunchTest, AGameThatCannotStartEndsItsTaskAndClosesTheWindow) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"not executable",
       [&] { fs::permissions(executable(), fs::perms::owner_read | fs::perms::owner_write); },
       "Error launching game: Permission denied"},
      {"a folder named KAVO.exe",
       [&] {
         // A directory now stands at the executable's path; starting it fails with the same
         // permission error.
         fs::remove(executable());
         fs::create_directory(executable());
       },
       "Error launching game: Permission denied"},
  };
  // Accounts 301 and 302; user_no - 300 is 1 and then 2, matching the number of false status
  // events that have piled up by then.
  std::int32_t user_no = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    sign_in("k", ++user_no);
    ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
    ASSERT_TRUE(wait_for_end_of(user_no));
    ASSERT_TRUE(window_.wait_until(
        [&](const auto& e) { return status_false_count(e, user_no - 300); }, kWait));
    std::vector<Event> events = window_.events();
    // Only the last four events belong to this case, because the first case's events are still
    // held by window_.
    EXPECT_EQ(names_of(std::vector<Event>(events.end() - 4, events.end())),
              (std::vector<std::string>{
                  "game_status_changed true", "game_status \"" + c.status + "\"",
                  fmt::format("game_ended {}", user_no), "game_status_changed false"}));
    EXPECT_TRUE(wait_for_sockets(0)) << "the window made for it does not stay behind";
    // The credentials filed for the failed launch are removed again.
    EXPECT_EQ(kavolib::credentials_count(), 0u);
  }
  // No client report exists, since no game ever ran.
  EXPECT_TRUE(reports().empty());
}

// The launcher folder in the runtime directory is opened to others, so the window cannot be made;
// after the permissions are tightened the next launch succeeds.
TEST_F(GameLaunchTest, AWindowThatCannotBeMadeStopsTheLaunchAndTheNextOneTriesAgain) {
  // Another user's folder, or one open to others, is never used.
  fs::create_directories(runtime_ / "kavo-launcher");
  fs::permissions(runtime_ / "kavo-launcher", fs::perms::owner_all | fs::perms::others_exec);
  sign_in("k", 41);
  ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  ASSERT_TRUE(wait_for_end_of(41));
  // The second event is the status text that follows the status turning true.
  EXPECT_EQ(window_.events()[1].payload, "Error launching game: Failed to create launcher window");
  EXPECT_TRUE(log_has("ERROR - Failed to create window"));
  // The reason for the refusal is logged somewhere else, not in log.txt.
  EXPECT_EQ(log_count("The launcher window's socket"), 0u) << "the cause stays out of log.txt";
  EXPECT_TRUE(reports().empty()) << "no game without its bridge";
  ASSERT_TRUE(window_.wait_until([](const auto& e) { return status_false_count(e, 1); }, kWait));

  // Owner-only permissions make the folder acceptable again.
  fs::permissions(runtime_ / "kavo-launcher", fs::perms::owner_all);
  sign_in("k", 42);
  ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  EXPECT_EQ(report_of("42")["session_ticket"], "k");
  // Still just one creation line: the failed attempt logged none.
  EXPECT_EQ(log_count("INFO - IPC window created (first game launch)"), 1u);
  ASSERT_TRUE(wait_for_end_of(42));
}

// The client asks for its account name at once, and the hook holds the launch right after spawning
// until that first request is logged.
TEST_F(GameLaunchTest, AGameThatAsksAtOnceWaitsForItsRecord) {
  // The record is filed only once the client's first request has reached the window.
  kavolib::game::set_after_spawn_hook([](std::uint32_t) {
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (std::ranges::count(log_lines(), std::string("INFO - Event ID: 1")) == 0 &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
  });
  sign_in("T-1", 4711);
  script({{"4711", {{"wait", true}}}});
  ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  auto give_up = std::chrono::steady_clock::now() + kWait;
  while (reports().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  // The hook is cleared so later launches in this process are not held back.
  kavolib::game::set_after_spawn_hook({});
  ASSERT_EQ(reports().size(), 1u);
  Json report = reports()[0];
  EXPECT_EQ(report["account_name"], "4711");
  EXPECT_EQ(report["session_ticket"], "T-1");
  // No request was answered without credentials: the early request waited for the record to be
  // filed.
  EXPECT_EQ(log_count("NO credentials found"), 0u);
  EXPECT_EQ(
      log_lines_with({"Game process spawned", "Stored credentials", "Account Name Request"}).size(),
      3u);
  release("4711", {{"exit", 0}});
  ASSERT_TRUE(window_.wait_until([](const auto& e) { return status_false_count(e, 1); }, kWait));
}

// Each injected fault breaks the normal way of watching the child; the game must still be seen
// running, seen ending, and reaped.
TEST_F(GameLaunchTest, AGameThatCannotBeWatchedIsWaitedForAllTheSame) {
  using platform::ProcessWatchFault;
  std::int32_t user_no = 700;
  // The fault is set before the launch, so the watch for this game's process is set up under it.
  for (ProcessWatchFault fault : {ProcessWatchFault::PidfdOpen, ProcessWatchFault::Reactor}) {
    SCOPED_TRACE(static_cast<int>(fault));
    platform::set_process_watch_fault(fault);
    const std::size_t events_before = window_.events().size();
    const std::string account = std::to_string(++user_no);
    sign_in("k", user_no);
    script({{account, {{"wait", true}}}});
    ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
    Json report = report_of(account);
    // It runs: its record and its window stay.
    EXPECT_EQ(call("get_running_game_count"), Json(1));
    EXPECT_EQ(sockets().size(), 1u);
    // Only the "status true" event was added: no end is reported while the game still runs.
    EXPECT_EQ(window_.events().size(), events_before + 1) << "no end reported while it runs";

    release(account, {{"exit", 0}});
    ASSERT_TRUE(window_.wait_until(
        [&](const auto& e) { return status_false_count(e, user_no - 700); }, kWait));
    std::vector<Event> events = window_.events();
    auto status = std::ranges::find(events.rbegin(), events.rend(), "game_status", &Event::name);
    EXPECT_EQ(status->payload, "Game exited with status: ExitStatus(ExitStatus(0))");
    EXPECT_TRUE(wait_for_sockets(0));
    EXPECT_EQ(call("get_running_game_count"), Json(0));
    // And it was collected: no zombie is left.
    siginfo_t info{};
    pid_t pid = report["pid"];
    // waitid with WNOHANG fails with ECHILD once the pid is no longer a child to collect, which
    // means it was already reaped.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // The fault is cleared so later tests watch processes normally.
  platform::set_process_watch_fault(ProcessWatchFault::None);
}

// A 120-byte runtime folder makes the socket path too long for a socket address, yet the game must
// still reach its window.
TEST_F(GameLaunchTest, ALongRuntimeFolderStillServesTheGame) {
  // 120 bytes: a socket's path in it is longer than a socket address holds.
  fs::path runtime = temp_ / std::string(119 - temp_.path().string().size(), 'r');
  ASSERT_EQ(runtime.string().size(), 120u);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The launcher's runtime folder is taken from XDG_RUNTIME_DIR, here the long folder.
  ScopedEnv long_runtime("XDG_RUNTIME_DIR", runtime.c_str());
  sign_in("k-long", 61);
  script({{"61", {{"wait", true}}}});
  ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
  Json report = report_of("61");
  EXPECT_EQ(report["session_ticket"], "k-long");
  // The socket still lies inside the long folder, so it was created there and reached by the
  // client.
  EXPECT_TRUE(report["socket"].get<std::string>().starts_with(runtime.string()));
  release("61", {{"exit", 0}});
  ASSERT_TRUE(window_.wait_until([](const auto& e) { return status_false_count(e, 1); }, kWait));
}

// log.txt lies beside the executable, so this runs the test binary placed in a folder of its own.
TEST(GameLaunchLogFile, TheGameLinesReachLogTxt) {
  // The same test binary runs twice; the environment variable marks the copy, where this parent
  // test is skipped.
  if (std::getenv("KAVO_GAME_LOG_CHILD") != nullptr) GTEST_SKIP() << "parent only";
  TempDir dir;
  fs::path copy = dir / "integration_game_copy";
  // The copy gets a folder of its own, so its log.txt lands in dir.
  place_program(*platform::executable_path(), copy);
  // The copy runs only the child test, with its output captured in child.log for the failure
  // message.
  Result<int> status =
      run_program({copy.string(), "--gtest_filter=GameLaunchLogFileChild.*"},
                  {.output = dir / "child.log", .env = {{"KAVO_GAME_LOG_CHILD", "1"}}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << read_file(dir / "child.log");
  std::string log = read_file(dir / "log.txt");
  // The child's game 1 exits 0 and gets GameExit; game 2 exits 1 and gets GameCrash.
  EXPECT_NE(log.find("INFO - Synthesized GameExit (1020) event after process exit\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR - Synthesized GameCrash (1021) event after abnormal process exit\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO - Stored credentials for PID "), std::string::npos);
  // Lines logged by the command itself go only to the test's own log, not to log.txt.
  EXPECT_EQ(log.find("run_game reached"), std::string::npos) << "the command's own lines stay out";
  // The ticket used by the child never reaches log.txt.
  EXPECT_EQ(log.find("secret-ticket"), std::string::npos);
}

using GameLaunchLogFileChild = GameFixture;

// Two games in a row with file logging on; exit code user_no - 1 gives 0 for the first and 1 for
// the second, to produce both synthesized lines.
TEST_F(GameLaunchLogFileChild, RunsTwoGames) {
  if (std::getenv("KAVO_GAME_LOG_CHILD") == nullptr) GTEST_SKIP() << "runs in the copy";
  // File logging is switched on before anything is launched, so every game line reaches log.txt.
  ASSERT_TRUE(kavolib::set_file_logging(true));
  script({{"1", {{"wait", true}}}, {"2", {{"wait", true}}}});
  for (std::int32_t user_no : {1, 2}) {
    sign_in("secret-ticket", user_no);
    ASSERT_EQ(call("handle_launch_game"), Json("Game launch initiated"));
    report_of(std::to_string(user_no));
    release(std::to_string(user_no), {{"exit", user_no - 1}});
    ASSERT_TRUE(wait_for_end_of(user_no));
    // Each game ends and its window closes before the next launch.
    ASSERT_TRUE(wait_for_sockets(0));
  }
}

}  // namespace
}  // namespace kavo::testing
