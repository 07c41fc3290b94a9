// Whole download runs against the scripted server: sixteen at a time, failures reported while
// the others go on, verification with re-downloads, pause and resume, stall detection, and
// nothing outside the game folder touched.

#include "services/download/download_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "integration/download_fixture.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::FileInfo;

// Waits until the runtime's workers have run a timer set `ticks` monitor periods from now. They
// take timers up in the order they fall due, so every monitor tick due before it has been taken
// up by then, and has long sent its event unless it stopped. Not a wait on the test's own clock:
// a loaded machine delays this timer as much as the ticks.
bool workers_passed_ticks(int ticks) {
  auto timer = std::make_shared<asio::steady_timer>(runtime::workers(),
                                                    services::download_timings().tick * ticks);
  auto fired = std::make_shared<std::promise<void>>();
  std::future<void> passed = fired->get_future();
  timer->async_wait([timer, fired](const asio::error_code&) { fired->set_value(); });
  return passed.wait_for(scaled(30s)) == std::future_status::ready;
}

class DownloadRunTest : public DownloadFixture {
 protected:
  Result<std::vector<uint64_t>> run(const std::vector<FileInfo>& files,
                                    std::optional<uint64_t> resume = std::nullopt) {
    return services::download_all_files(window_, files, resume);
  }
  std::future<Result<std::vector<uint64_t>>> run_async(std::vector<FileInfo> files,
                                                       std::optional<uint64_t> resume = {}) {
    return std::async(std::launch::async, [this, files = std::move(files), resume] {
      return services::download_all_files(window_, files, resume);
    });
  }
  std::vector<FileInfo> serve_many(size_t count, size_t size, const std::string& mode = "ok") {
    std::vector<FileInfo> files;
    for (size_t i = 0; i < count; ++i) {
      std::string path = "Data/f" + std::to_string(i) + ".bin";
      files.push_back(serve(path, bytes_of(size, static_cast<unsigned>(i + 1))));
      if (mode != "ok") server_.set_default(path, mode);
    }
    return files;
  }
};

TEST_F(DownloadRunTest, AllFilesArriveAreVerifiedAndTheRunCompletes) {
  std::vector<FileInfo> files = serve_many(3, 70'000);
  files.push_back(serve("Binaries/empty.dat", ""));
  server_.script("Data/f1.bin", {"gzip"});
  auto answer = run(files);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (std::vector<uint64_t>{70'000, 70'000, 70'000, 0}));
  for (const FileInfo& file : files)
    EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), file.hash) << file.path;
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{"started", "verifying", "verifying",
                                                          "verifying", "verifying", "completed"}));
  // The end comes last: the monitor sent its final tick before it.
  ASSERT_FALSE(window_.events().empty());
  EXPECT_EQ(window_.events().back().name, "download_complete");
  EXPECT_EQ(state::get_downloaded_bytes(), 210'000u);
  EXPECT_TRUE(state::DOWNLOAD_FINISHED.load());
  EXPECT_FALSE(state::DOWNLOAD_IN_PROGRESS.load());
  // The first progress event comes at once; the last one shows the whole run.
  std::vector<Json> progress = window_.named("global_download_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["total_bytes"], 210'000);
  EXPECT_EQ(progress.back()["total_files"], 4);
}

TEST_F(DownloadRunTest, NothingIsSentAfterTheRunHasAnswered) {
  // A window may go away once the run has answered; the monitor must not send to it any more.
  for (std::string mode : {"ok", "status:404"}) {
    SCOPED_TRACE(mode);
    state::reset_download_state();
    auto window = std::make_unique<RecordingSink>();
    std::vector<FileInfo> files = {serve("m.bin", bytes_of(50'000, 3))};
    server_.set_default("m.bin", mode);
    (void)services::download_all_files(*window, files, std::nullopt);
    size_t at_answer = window->events().size();
    ASSERT_TRUE(workers_passed_ticks(10));
    EXPECT_EQ(window->events().size(), at_answer);
    window.reset();
    ASSERT_TRUE(workers_passed_ticks(2));  // a tick sent to the sink now is a use after free
  }
}

TEST_F(DownloadRunTest, AnEmptyListCompletesAtOnceAndASecondRunIsRefused) {
  auto answer = run({});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  ASSERT_EQ(window_.events().size(), 1u);
  EXPECT_EQ(window_.events()[0].name, "download_complete");

  std::vector<FileInfo> files = serve_many(1, 50'000, "slow:100000");
  auto first = run_async(files);
  ASSERT_TRUE(window_.wait_for("global_download_progress", scaled(10s)));
  auto second = run(files);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Download already in progress");
  auto done = first.get();
  EXPECT_TRUE(done.has_value()) << done.error();
}

TEST_F(DownloadRunTest, SixteenFilesAtATimeInListOrder) {
  // Each of the first sixteen takes about half a second; the seventeenth waits for a slot.
  std::vector<FileInfo> files = serve_many(16, 20'000, "slow:40000");
  files.push_back(serve("Data/last.bin", bytes_of(100, 99)));
  auto answer = run(files);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<FaultRequest> seen = server_.requests();
  ASSERT_EQ(seen.size(), 17u);
  // The seventeenth is asked for only after one of the sixteen has ended, and each of those
  // trickles for about half a second (without the limit it would start at once).
  std::vector<FaultRequest> last = server_.requests("Data/last.bin");
  ASSERT_EQ(last.size(), 1u);
  double first_start = seen.front().time;
  EXPECT_GE(last[0].time - first_start, 0.3);
}

TEST_F(DownloadRunTest, FailedFilesAreReportedOneByOneThenTogether) {
  struct Case {
    size_t failing;
    std::string tail;
  };
  for (const Case& c : {Case{5, ""}, Case{6, "... and 1 more"}}) {
    SCOPED_TRACE(c.failing);
    state::reset_download_state();
    RecordingSink window;
    server_.reset();
    std::vector<FileInfo> files = serve_many(c.failing, 100, "status:404");
    files.push_back(serve("good.bin", bytes_of(300, 5)));
    auto answer = services::download_all_files(window, files, std::nullopt);
    ASSERT_FALSE(answer.has_value());
    std::vector<Json> errors = window.named("download_error");
    ASSERT_EQ(errors.size(), c.failing + 1);
    for (size_t i = 0; i < c.failing; ++i) {
      EXPECT_EQ(errors[i]["is_partial"], true);
      EXPECT_TRUE(errors[i]["message"].get<std::string>().starts_with(
          errors[i]["file"].get<std::string>() + ": HTTP status client error (404 Not Found)"));
    }
    // Failures arrive in the order the files end; the report lists the first five of them.
    std::string list;
    for (size_t i = 0; i < 5; ++i) {
      if (i > 0) list += "; ";
      list += errors[i]["file"].get<std::string>() + ": " + errors[i]["message"].get<std::string>();
    }
    std::string report =
        std::to_string(c.failing) + " file(s) failed to download: " + list + c.tail;
    EXPECT_EQ(answer.error(), report);
    EXPECT_EQ(errors.back(),
              (Json{{"message", report}, {"file", ""}, {"failed_count", c.failing}}));
    EXPECT_TRUE(window.named("download_complete").empty());
    EXPECT_EQ(read_file(game_ / "good.bin"), bytes_of(300, 5));
  }
}

TEST_F(DownloadRunTest, WrongBytesAreFetchedAgainOrReported) {
  FileInfo once = serve("once.bin", bytes_of(4000, 1));
  server_.script("once.bin", {"wrong_bytes"});
  auto answer = run({once});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{"started", "verifying", "hash_mismatch",
                                                          "retrying", "completed"}));
  EXPECT_EQ(read_file(game_ / "once.bin"), bytes_of(4000, 1));
  EXPECT_EQ(state::get_downloaded_bytes(), 4000u);

  state::reset_download_state();
  RecordingSink window;
  FileInfo always = serve("always.bin", bytes_of(4000, 2));
  server_.set_default("always.bin", "wrong_bytes");
  answer = services::download_all_files(window, {always}, std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "1 file(s) could not be verified: always.bin: persistent hash mismatch after "
            "redownload attempts");
  EXPECT_EQ(window.statuses(),
            (std::vector<std::string>{"started", "verifying", "hash_mismatch", "retrying",
                                      "retrying", "retrying", "file_skipped"}));
  EXPECT_TRUE(window.named("download_complete").empty());
  EXPECT_FALSE(fs::exists(game_ / "always.bin"));
  // The re-downloads are 10 and 20 units apart (10 ms each here).
  std::vector<FaultRequest> seen = server_.requests("always.bin");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[3].time - seen[2].time, 0.018);
}

TEST_F(DownloadRunTest, APauseEndsTheRunPromptlyAndTellsThePage) {
  for (size_t count : {4u, 20u}) {
    SCOPED_TRACE(count);
    state::reset_download_state();
    RecordingSink window;
    server_.reset();
    // Slow enough that nothing finishes before the pause: each file would take 20 s. A run
    // that went on would end with download_complete, not download_cancelled.
    std::vector<FileInfo> files = serve_many(count, 400'000, "slow:20000");
    auto running = std::async(std::launch::async, [&] {
      return services::download_all_files(window, files, std::nullopt);
    });
    // Paused once bytes arrive.
    ASSERT_TRUE(window.wait_until(
        [](const std::vector<Event>& events) {
          for (const Event& event : events)
            if (event.name == "global_download_progress" &&
                event.payload.value("downloaded_bytes", 0) > 0)
              return true;
          return false;
        },
        scaled(60s)));
    state::request_download_cancel();
    ASSERT_EQ(running.wait_for(scaled(60s)), std::future_status::ready);
    auto answer = running.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->empty());
    // Once, when the run has stopped, also with files still waiting to start.
    EXPECT_EQ(window.named("download_cancelled").size(), 1u);
    EXPECT_EQ(window.events().back().name, "download_cancelled");
    EXPECT_TRUE(window.named("download_error").empty());
    EXPECT_TRUE(state::DOWNLOAD_FINISHED.load());
    EXPECT_FALSE(state::DOWNLOAD_IN_PROGRESS.load());
  }
}

TEST_F(DownloadRunTest, FilesThatAllFailAtOnceEndWithTheReportEveryTime) {
  // Refused before any transfer, so every worker ends at almost the same moment; the run must
  // still see each of them end, and answer.
  std::vector<FileInfo> files;
  for (int i = 0; i < 14; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    files.push_back({"Data/" + name, std::string(64, 'a'), 100, "https://evil.invalid/" + name, 0});
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    state::reset_download_state();
    RecordingSink window;
    auto running = std::async(std::launch::async, [&] {
      return services::download_all_files(window, files, std::nullopt);
    });
    ASSERT_EQ(running.wait_for(scaled(30s)), std::future_status::ready) << "the run never answered";
    auto answer = running.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("14 file(s) failed to download: Data/"))
        << answer.error();
    EXPECT_TRUE(answer.error().ends_with("... and 9 more")) << answer.error();
    EXPECT_EQ(window.named("download_error").size(), 15u);
    EXPECT_FALSE(state::DOWNLOAD_IN_PROGRESS.load());
  }
}

TEST_F(DownloadRunTest, APauseIsNeverReportedAsComplete) {
  // The page pauses, and may reset the state at once or when the pause is confirmed; the run
  // then ends as paused, whatever phase it was in.
  struct Case {
    std::string name;
    std::string trigger;    // the event on which the page acts
    std::string status;     // of download_verifying, for a trigger in verification
    bool pause_on_trigger;  // else the pause comes while files arrive
  };
  const std::vector<Case> cases = {
      {"reset when the pause is confirmed", "download_cancelled", "", false},
      {"reset right after the pause", "", "", false},
      {"pause and reset while a file is fetched again", "download_verifying", "retrying", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::reset_download_state();
    server_.reset();
    RecordingSink window;
    std::jthread page;
    std::vector<FileInfo> files = serve_many(3, 100'000, "slow:40000");
    // One transfer that only notices the pause at its next progress check, up to a second on.
    files.push_back(serve("Data/hangs.bin", bytes_of(1000, 9)));
    server_.set_default("Data/hangs.bin", "hang_headers:30");
    if (c.pause_on_trigger) {
      // Arrives at once but wrong, so verification fetches it again (slowly).
      server_.script("Data/f0.bin", {"wrong_bytes"});
      for (const FileInfo& file : files) server_.set_default(file.path, "ok");
      server_.script("Data/f0.bin", {"slow:20000"});
    }
    auto pause_and_reset = [] {
      state::request_download_cancel();
      state::reset_download_state();
    };
    if (c.pause_on_trigger) {
      window.on_event(c.trigger, pause_and_reset,
                      [&](const Json& payload) { return payload["status"] == c.status; });
    } else if (!c.trigger.empty()) {
      // The page's answer to the event comes a moment later, after a round trip.
      window.on_event(c.trigger, [&] {
        page = std::jthread([] {
          std::this_thread::sleep_for(50ms);
          state::reset_download_state();
        });
      });
    }
    auto running = std::async(std::launch::async, [&] {
      return services::download_all_files(window, files, std::nullopt);
    });
    if (!c.pause_on_trigger) {
      ASSERT_TRUE(window.wait_for("global_download_progress", scaled(10s)));
      std::this_thread::sleep_for(200ms);
      state::request_download_cancel();
      if (c.trigger.empty()) state::reset_download_state();
    }
    ASSERT_EQ(running.wait_for(scaled(20s)), std::future_status::ready);
    auto answer = running.get();
    if (page.joinable()) page.join();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(window.named("download_complete").empty());
    EXPECT_EQ(window.named("download_cancelled").size(), 1u);
    std::vector<std::string> statuses = window.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "completed"), 0);
    EXPECT_FALSE(state::DOWNLOAD_IN_PROGRESS.load());
  }
}

TEST_F(DownloadRunTest, APauseOrAFolderChangeWhileTheRunStartsStopsIt) {
  // One file named many times: the run resolves every entry before the first transfer, and a
  // pause or a new folder in that time must not be lost. The run is held at its first repeated
  // entry while the command comes. (The folder change also deletes the file cache beside this
  // test binary; no test keeps one there, they all run the runner from folders of their own.)
  capture_log();
  const fs::path other = temp_ / "other";
  fs::create_directories(other);
  struct Case {
    std::string name;
    std::string command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"pause", "cancel_downloads", Json::object()},
      {"folder change", "save_game_path_to_config", {{"path", other.string()}}},
  };
  FileInfo file = serve("Data/a.bin", bytes_of(1000, 1));
  const std::vector<FileInfo> files(40'000, file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::reset_download_state();
    server_.reset();
    RecordingSink window;
    commands::CommandContext context{window};
    // Declared first, ended last: a failed assertion lets the run go before waiting for it.
    std::future<Result<std::vector<uint64_t>>> running;
    LogLineHold resolving("Skipping a second list entry");
    running = std::async(std::launch::async,
                         [&] { return services::download_all_files(window, files, std::nullopt); });
    ASSERT_TRUE(resolving.wait_until_held(scaled(30s)));
    ASSERT_TRUE(state::DOWNLOAD_IN_PROGRESS.load());
    std::promise<bridge::Answer> answered;
    commands::dispatch_command(c.command, c.args, context,
                               bridge::Reply(c.command, [&](bridge::Answer answer) {
                                 answered.set_value(std::move(answer));
                               }));
    // The run goes on once the command has asked it to stop (the folder change asks first and
    // answers after the run's state is reset).
    auto give_up = std::chrono::steady_clock::now() + scaled(30s);
    while (!state::DOWNLOAD_CANCELLED.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(state::DOWNLOAD_CANCELLED.load());
    resolving.release();
    auto reply = answered.get_future();
    ASSERT_EQ(reply.wait_for(scaled(30s)), std::future_status::ready);
    EXPECT_TRUE(reply.get().has_value());

    ASSERT_EQ(running.wait_for(scaled(60s)), std::future_status::ready);
    auto answer = running.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->empty());
    EXPECT_TRUE(window.named("download_complete").empty());
    EXPECT_EQ(window.named("download_cancelled").size(), 1u);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(game_ / "Data" / "a.bin"));
    EXPECT_FALSE(fs::exists(other / "Data" / "a.bin"));
  }
}

TEST_F(DownloadRunTest, WhatThePageReadsWhenThePauseArrivesIsFinal) {
  // More files than slots, all still arriving when the pause comes.
  std::vector<FileInfo> files = serve_many(20, 100'000, "slow:20000");
  struct AtEvent {
    bool in_progress = true;
    uint64_t bytes = 0;
    std::string next_run;  // what a new run started from the event's handler answered
  };
  std::optional<AtEvent> seen;
  window_.on_event("download_cancelled", [&] {
    RecordingSink other;
    auto next = services::download_all_files(other, {}, std::nullopt);
    seen = AtEvent{state::DOWNLOAD_IN_PROGRESS.load(), state::get_downloaded_bytes(),
                   next ? "accepted" : next.error()};
  });
  auto running = run_async(files, 1000);
  ASSERT_TRUE(window_.wait_for("global_download_progress", scaled(10s)));
  for (int i = 0; i < 1000 && state::get_downloaded_bytes() <= 1000; ++i)
    std::this_thread::sleep_for(5ms);
  state::request_download_cancel();
  auto answer = running.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->in_progress);
  EXPECT_EQ(seen->next_run, "accepted");
  // Nothing finished: the pause leaves the count where the run began, and it stays there.
  EXPECT_EQ(seen->bytes, 1000u);
  // No later event marks the transfers' end (they were joined before the answer), so the count
  // is looked at again after a while: a transfer still running adds its next bytes by then.
  std::this_thread::sleep_for(scaled(100ms));
  EXPECT_EQ(state::get_downloaded_bytes(), 1000u);
}

TEST_F(DownloadRunTest, AResumedRunReportsProgressToItsEnd) {
  std::vector<FileInfo> files = serve_many(2, 60'000, "slow:200000");
  files[0].existing_size = 30'000;  // fetched whole all the same
  auto answer = run(files, 500'000);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<Json> progress = window_.named("global_download_progress");
  ASSERT_GE(progress.size(), 3u);
  uint64_t previous = 0;
  for (const Json& tick : progress) {
    EXPECT_EQ(tick["base_downloaded"], 500'000);
    EXPECT_EQ(tick["total_bytes"], 620'000);
    uint64_t count = tick["downloaded_bytes"].get<uint64_t>();
    EXPECT_LE(count, 620'000u);
    EXPECT_GE(count, previous);
    previous = count;
  }
  EXPECT_EQ(progress.back()["downloaded_bytes"], 620'000);
  EXPECT_EQ(progress.back()["progress"], 100.0);
}

TEST_F(DownloadRunTest, AStallWarnsThenEndsTheRun) {
  // Every attempt hangs before its answer: no byte moves, the read gap ends each attempt, and
  // the monitor warns after 120 units and gives up after 240 (the limits scaled down as well).
  services::scale_download_limits(0.01);
  std::vector<FileInfo> files = serve_many(2, 1000, "hang_headers:60");
  auto answer = run(files);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<Event> events = window_.events();
  std::vector<std::string> names;
  for (const Event& event : events)
    if (event.name != "global_download_progress") names.push_back(event.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"download_warning", "download_error", "download_cancelled"}));
  EXPECT_EQ(window_.named("download_warning")[0]["message"],
            "Download appears stalled, monitoring...");
  EXPECT_EQ(window_.named("download_error")[0]["message"], "Download stalled. Please retry.");
  EXPECT_TRUE(state::DOWNLOAD_CANCELLED.load());
}

TEST_F(DownloadRunTest, NothingOutsideTheGameFolderIsReadWrittenOrDeleted) {
  write_file(outside_ / "victim.bin", "outside");
  fs::create_directory_symlink(outside_, game_ / "Linked");
  FileInfo good = serve("good.bin", bytes_of(1000, 4));
  std::vector<FileInfo> files = {
      {"../outside/victim.bin", good.hash, 1000, good.url, 0},
      {"Linked/victim.bin", good.hash, 1000, good.url, 0},
      good,
  };
  auto answer = run(files);
  ASSERT_FALSE(answer.has_value());
  // Both refusals are reported, in the order they ended.
  const std::string& report = answer.error();
  EXPECT_TRUE(report.starts_with("2 file(s) failed to download: ")) << report;
  for (std::string path : {"../outside/victim.bin", "Linked/victim.bin"}) {
    EXPECT_NE(report.find(path + ": " + path + ": Path traversal detected"), std::string::npos)
        << report;
  }
  EXPECT_EQ(read_file(outside_ / "victim.bin"), "outside");
  EXPECT_EQ(read_file(game_ / "good.bin"), bytes_of(1000, 4));
  // Refusals are final: one attempt each, and none reached the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DownloadRunTest, AFileNamedTwiceIsFetchedOnce) {
  fs::create_directories(game_ / "Data");
  fs::create_directory_symlink("Data", game_ / "Alias");
  FileInfo file = serve("Data/twice.bin", bytes_of(5000, 8));
  FileInfo alias = file;
  alias.path = "Alias/twice.bin";
  auto answer = run({file, file, alias});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (std::vector<uint64_t>{5000}));
  EXPECT_EQ(server_.requests("Data/twice.bin").size(), 1u);
  EXPECT_EQ(read_file(game_ / "Data" / "twice.bin"), bytes_of(5000, 8));
}

TEST_F(DownloadRunTest, AFileGoneBeforeVerificationFailsTheRun) {
  FileInfo slow = serve("slow.bin", bytes_of(30'000, 1));
  server_.set_default("slow.bin", "held:quick replaced");
  FileInfo quick = serve("quick.bin", bytes_of(2000, 2));
  auto running = run_async({slow, quick});
  // While the other file is held at the server, the quick one is replaced by a folder.
  fs::path target = game_ / "quick.bin";
  auto give_up = std::chrono::steady_clock::now() + scaled(60s);
  while (!(fs::exists(target) && fs::file_size(target) == 2000) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(target) && fs::file_size(target) == 2000) << "the quick file never came";
  fs::remove(target);
  fs::create_directory(target);
  server_.release("quick replaced");
  auto answer = running.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "1 file(s) could not be verified: quick.bin: File missing after download");
  EXPECT_TRUE(window_.named("download_complete").empty());
  EXPECT_EQ(window_.statuses(), (std::vector<std::string>{"started", "verifying"}));
  EXPECT_TRUE(fs::is_directory(target));
}

// Through the headless runner: the command's arguments and its events as the page sees them.
TEST_F(DownloadRunTest, TheCommandRunsThroughTheDispatcher) {
  FileInfo file = serve("Data/a.bin", bytes_of(3000, 6));
  HeadlessRunner runner({.args = {"--time-scale", "0.01"},
                         .env = {{"XDG_CONFIG_HOME", config_.string()}},
                         .server_port = server_.port()});
  Json files = services::file_infos_to_json({file});
  Json answer = runner.call("download_all_files", {{"filesToUpdate", files}});
  EXPECT_EQ(answer["ok"], Json::array({3000})) << answer;
  runner.wait_for([](const Json& line) { return line.value("event", "") == "download_complete"; });

  struct Case {
    Json args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {Json::object(),
       "invalid args `filesToUpdate` for command `download_all_files`: command "
       "download_all_files missing required key filesToUpdate"},
      {{{"filesToUpdate", files}, {"resumeDownloaded", -1}},
       "invalid args `resumeDownloaded` for command `download_all_files`: invalid value: "
       "integer `-1`, expected u64"},
      {{{"filesToUpdate",
         Json::array({{{"path", "a"}, {"hash", "ABC"}, {"size", 1}, {"url", "u"}}})}},
       "invalid args `filesToUpdate` for command `download_all_files`: record 0: \"hash\" is "
       "not 64 hexadecimal digits"},
      {{{"filesToUpdate", Json::array({{{"path", "a"}}})}},
       "invalid args `filesToUpdate` for command `download_all_files`: record 0: missing field "
       "`hash` in struct FileInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json refused = runner.call("download_all_files", c.args);
    EXPECT_EQ(refused.value("err", ""), c.err) << refused;
  }
}

}  // namespace
}  // namespace kavo::testing
