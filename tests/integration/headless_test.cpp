// The headless runner as scripts and tests use it: JSON lines in, JSON lines out.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/download_fixture.h"
#include "services/game_files/file_records.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

TEST(HeadlessRunner, AnswersTheDispatcherTextsExactly) {
  TempDir home;
  HeadlessRunner runner(
      {.exe = KAVO_HEADLESS_RUNNER_PATH, .env = {{"XDG_CONFIG_HOME", home.path().string()}}});
  struct Case {
    const char* cmd;
    Json args;
    std::string key;  // "ok" or "err"
    Json want;
  };
  const std::vector<Case> cases = {
      {"is_debug", Json::object(), "ok", false},
      {"is_debug", Json::array(), "ok", false},
      {"Login", Json::object(), "err", "command Login not found"},
      {"is_debug ", Json::object(), "err", "command is_debug  not found"},
      {"", Json::object(), "err", "command  not found"},
      {"set_logging", Json::object(), "err",
       "invalid args `enabled` for command `set_logging`: command set_logging missing required "
       "key enabled"},
      {"set_logging", nullptr, "err",
       "invalid args `enabled` for command `set_logging`: command set_logging missing required "
       "key enabled"},
      {"set_logging", Json{{"enabled", "true"}}, "err",
       "invalid args `enabled` for command `set_logging`: invalid type: string \"true\", "
       "expected a boolean"},
      {"get_pending_deep_link", Json::object(), "ok", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    Json line = runner.call(c.cmd, c.args);
    ASSERT_TRUE(line.contains(c.key)) << line.dump();
    EXPECT_EQ(line[c.key], c.want);
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST(HeadlessRunner, BrokenLinesGetAClearErrorAndTheRunnerGoesOn) {
  HeadlessRunner runner;
  const std::vector<std::string> broken = {"not json", "[1,2]", "\"text\"", "{\"id\": 7", "42"};
  for (const std::string& line : broken) runner.send_line(line);
  runner.send_line(R"({"id": "no-cmd", "args": {}})");
  runner.send_line(R"({"id": {"nested": [1]}, "cmd": 5})");
  Json last = runner.call("is_debug");
  EXPECT_EQ(last["ok"], false);
  std::vector<Json> lines = runner.lines();
  ASSERT_EQ(lines.size(), broken.size() + 3);
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(broken[i]);
    EXPECT_EQ(lines[i]["id"], nullptr);
    ASSERT_TRUE(lines[i]["err"].is_string());
    EXPECT_FALSE(lines[i]["err"].get<std::string>().empty());
  }
  EXPECT_EQ(lines[broken.size()]["id"], "no-cmd");
  EXPECT_TRUE(lines[broken.size()]["err"].is_string());
  EXPECT_EQ(lines[broken.size() + 1]["id"], Json({{"nested", {1}}}));
  EXPECT_EQ(runner.finish(), 0);
}

// Each of these lines is about 200 KB of brackets. A value nested that deep is refused while it
// is read: copying it (or moving an object member before it) would recurse once per level.
TEST(HeadlessRunner, LinesNested100000DeepAnswerAParseErrorAndTheRunnerGoesOn) {
  HeadlessRunner runner;
  const std::string arrays = std::string(100'000, '[') + std::string(100'000, ']');
  std::string objects;
  for (int i = 0; i < 50'000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(50'000, '}');
  const std::vector<std::string> deep = {
      R"({"id":1,"cmd":"is_debug","args":)" + arrays + "}",
      R"({"id":2,"cmd":"download_all_files","args":{"filesToUpdate":)" + arrays + "}}",
      R"({"id":)" + objects + R"(,"cmd":"is_debug"})",
      R"({"args":)" + arrays + R"(,"id":4,"cmd":"is_debug"})",
      std::string(100'000, '['),
  };
  for (const std::string& line : deep) runner.send_line(line);
  EXPECT_EQ(runner.call("is_debug")["ok"], false);
  std::vector<Json> lines = runner.lines();
  ASSERT_EQ(lines.size(), deep.size() + 1);
  for (size_t i = 0; i < deep.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], Json({{"id", nullptr},
                              {"err",
                               "expected one JSON object per line: parse error: arrays and "
                               "objects nested deeper than 64 levels"}}));
  }
  EXPECT_EQ(runner.finish(), 0);
}

// A line that is JSON but not an object is answered by its kind: it may hold a secret, so the
// answer never repeats it.
TEST(HeadlessRunner, LinesThatAreNotObjectsAreAnsweredByKindWithoutEchoingThem) {
  HeadlessRunner runner;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["login",{"username":"u","password":"hunter2"}])", "array"},
      {R"("hunter2")", "string"},
      {"42", "number"},
  };
  for (const auto& [line, kind] : cases) runner.send_line(line);
  EXPECT_EQ(runner.call("is_debug")["ok"], false);
  std::vector<Json> lines = runner.lines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i],
              Json({{"id", nullptr},
                    {"err", "expected one JSON object per line, got " + cases[i].second}}));
  }
  EXPECT_EQ(runner.finish(), 0);
}

// A line that is no JSON is answered by the place and kind of the fault: the line may carry a
// password, and no part of what was read is repeated.
TEST(HeadlessRunner, LinesThatAreNotJsonAreAnsweredWithoutQuotingThem) {
  HeadlessRunner runner;
  const std::string login = R"({"id":1,"cmd":"login","args":{"username":"u","password":")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {login + "SECRET-hunter2",
       "parse error at line 1, column 72: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {login + R"(SECRET-\ud800-"}})",
       "parse error at line 1, column 71: syntax error while parsing value - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {login + R"(SECRET-hunter2'; expected end of input)",
       "parse error at line 1, column 96: syntax error while parsing value - invalid string: "
       "missing closing quote"},
  };
  for (const auto& [line, error] : cases) runner.send_line(line);
  EXPECT_EQ(runner.call("is_debug")["ok"], false);
  std::vector<Json> lines = runner.lines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], Json({{"id", nullptr},
                              {"err", "expected one JSON object per line: " + cases[i].second}}));
    EXPECT_EQ(lines[i].dump().find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(runner.finish(), 0);
}

// Answers come from task threads while the main thread reads the next line. Every answer must
// be exactly one well-formed line: never printed twice, never run together with another.
TEST(HeadlessRunner, ManyConcurrentCallsGiveOneWholeLineEach) {
  TempDir home;
  HeadlessRunner runner({.env = {{"XDG_CONFIG_HOME", home.path().string()}}, .server_port = 1});
  constexpr int kCalls = 600;
  for (int id = 0; id < kCalls; ++id) {
    Json request = {{"id", id}};
    switch (id % 5) {
      case 0:
        request["cmd"] = "is_debug";
        break;
      case 1:  // a task; with no window it answers at once
        request["cmd"] = "select_game_folder";
        break;
      case 2:  // a task refused before any download, with a longer text
        request["cmd"] = "update_launcher";
        request["args"] = {{"downloadUrl", "http://" + std::string(300, 'x') + ".example/"}};
        break;
      case 3:  // a task that fails to connect
        request["cmd"] = "check_server_connection";
        break;
      default:
        request["cmd"] = "get_downloaded_bytes";
    }
    runner.send_line(request.dump());
  }
  EXPECT_EQ(runner.finish(), 0);
  std::vector<int> answers(kCalls, 0);
  for (const Json& line : runner.lines()) {
    ASSERT_TRUE(line.is_object()) << "not one JSON object: " << line.dump();
    ASSERT_TRUE(line["id"].is_number_integer()) << line.dump();
    ASSERT_TRUE(line.contains("ok") != line.contains("err")) << line.dump();
    int id = line["id"].get<int>();
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kCalls);
    ++answers[static_cast<size_t>(id)];
  }
  for (int id = 0; id < kCalls; ++id) EXPECT_EQ(answers[static_cast<size_t>(id)], 1) << id;
}

TEST(HeadlessRunner, HandsTheDeepLinkArgumentOverOnceAndHidesEveryTokenFromTheCommandLine) {
  const std::string not_utf8 = "kavoquellmoor://auth?token=SECRET-t0\xff";
  HeadlessRunner runner(
      {.args = {"--flag", not_utf8, "kavoquellmoor://auth?token=SECRET-t1&provider=p",
                "kavoquellmoor://auth?token=SECRET-t2"}});
  // Answered only after start-up has kept the link.
  EXPECT_EQ(runner.call("is_debug")["ok"], false);
  // What every local user can read of the process: every link's bytes after its scheme are
  // overwritten in place (NULs), the other arguments stand as they were.
  const std::string cmdline = read_file("/proc/" + std::to_string(runner.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("SECRET"), std::string::npos);
  EXPECT_EQ(cmdline.find("token"), std::string::npos);
  auto wiped = [](std::string_view link) {
    return std::string(link.substr(0, 16)) + std::string(link.size() - 16, '\0') + '\0';
  };
  EXPECT_TRUE(cmdline.ends_with(std::string("--flag\0", 7) + wiped(not_utf8) +
                                wiped("kavoquellmoor://auth?token=SECRET-t1&provider=p") +
                                wiped("kavoquellmoor://auth?token=SECRET-t2")))
      << cmdline;

  EXPECT_EQ(runner.call("get_pending_deep_link")["ok"],
            "kavoquellmoor://auth?token=SECRET-t1&provider=p");
  EXPECT_EQ(runner.call("get_pending_deep_link")["ok"], nullptr);
  EXPECT_EQ(runner.finish(), 0);
}

TEST(HeadlessRunner, WaitsForTaskAnswersAtTheEndOfInput) {
  // Nothing listens on the file server's port, so the task answers with a transport failure;
  // the runner must print that answer before it exits.
  HeadlessRunner runner({.server_port = 1});
  runner.send_line(R"({"id": "task", "cmd": "check_server_connection", "args": {}})");
  EXPECT_EQ(runner.finish(), 0);
  std::vector<Json> lines = runner.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], "task");
  EXPECT_TRUE(lines[0].contains("err")) << lines[0].dump();
}

class HeadlessRunnerOutput : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    place_program(KAVO_HEADLESS_TESTBED_PATH, exe_);
  }

  HeadlessRunner runner(const std::filesystem::path& error_output = {}) {
    return HeadlessRunner({.exe = exe_,
                           .args = {"--time-scale", "0.01"},
                           .env = {{"XDG_CONFIG_HOME", config_.string()}},
                           .server_port = server_.port(),
                           .error_output = error_output});
  }

  const std::filesystem::path exe_ = temp_ / "install" / "kavo-headless";
};

// Whatever read the runner's answers goes away while a download runs. The runner is not killed
// by the broken pipe: it cancels the download, lets it end (the files that arrived made
// durable) and exits with its own code, even with its input still open. A later check believes
// no file whose bytes are not whole, and asks again for the one cut short.
TEST_F(HeadlessRunnerOutput, AReaderThatGoesAwayMidDownloadEndsTheRunnerCleanly) {
  std::vector<services::FileInfo> files;
  for (unsigned i = 0; i < 4; ++i)
    files.push_back(serve("Data/f" + std::to_string(i) + ".bin", bytes_of(64 << 10, 40 + i)));
  server_.add_file("gameserver/hash-file.json",
                   Json{{"files", services::file_infos_to_json(files)}}.dump());
  // The last file sends a byte, then nothing until the runner is gone: the run cannot end on
  // its own while the reader goes away.
  server_.set_default(files.back().path, "stall_after:1:3600");

  const auto said = temp_ / "runner-stderr.txt";
  {
    HeadlessRunner fetching = runner(said);
    fetching.close_output_at([](const Json& line) {
      return line.value("event", "") == "global_download_progress" &&
             line["payload"].value("downloaded_bytes", 0) > 0;
    });
    fetching.send_line(Json{{"id", 1},
                            {"cmd", "download_all_files"},
                            {"args", {{"filesToUpdate", services::file_infos_to_json(files)}}}}
                           .dump());
    EXPECT_EQ(fetching.wait_for_exit(), 3) << "141 is the end by SIGPIPE";
  }
  EXPECT_NE(read_file(said).find("the output was closed"), std::string::npos) << read_file(said);

  HeadlessRunner checking = runner();
  Json answer = checking.call("get_files_to_update");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::vector<std::string> asked;
  for (const Json& record : answer["ok"]) asked.push_back(record["path"]);
  EXPECT_NE(std::find(asked.begin(), asked.end(), files.back().path), asked.end());
  for (const services::FileInfo& file : files) {
    if (std::find(asked.begin(), asked.end(), file.path) != asked.end()) continue;
    EXPECT_EQ(services::sha256_hex(read_file(game_ / file.path)), file.hash) << file.path;
  }
  EXPECT_EQ(checking.finish(), 0);
}

}  // namespace
}  // namespace kavo::testing
