#pragma once

// Drives the headless runner as a child process: JSON lines in, JSON lines out.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kavo::testing {

struct ProgramOptions {
  std::filesystem::path output;  // standard output and error go here; empty: /dev/null
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // changes to ours
  std::filesystem::path cwd;                                            // empty: ours
};

// A started child whose standard input and output are pipes of ours.
struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // ours to write; closing it ends the child's input
  int stdout_fd = -1;  // ours to read
};

// Starts `argv[0]` (a path, no shell) with pipes for standard input and output; standard error
// goes to `options.output` (empty: ours). Nothing else of ours leaks into the child: descriptors
// from 3 on are closed. The description of the failure when it cannot be started.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv,
                               const ProgramOptions& options = {});

// Runs a program found on PATH (no shell), standard input from /dev/null, and waits for it.
// Answers its exit code (128 + the signal when a signal ended it); the description of the
// failure when it cannot be started.
Result<int> run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

struct RunnerOptions {
  // The executable; by default the test build of the runner, which takes the network hook.
  std::filesystem::path exe = KAVO_HEADLESS_TESTBED_PATH;
  std::vector<std::string> args;
  // Environment of the child: the parent's, with these set (value none: removed).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path cwd;           // empty: the parent's working folder
  std::optional<int> server_port;      // route the service's hosts to this local HTTPS port
  std::filesystem::path error_output;  // standard error goes here; empty: ours
};

// An answer line without its id, as tests compare it: {"ok": value} or {"err": text}.
Json outcome(Json answer);
Json ok(Json value);
Json err(std::string text);

class HeadlessRunner {
 public:
  explicit HeadlessRunner(RunnerOptions options = {});
  ~HeadlessRunner();  // closes stdin, waits for the child (kills it after 30 s)
  HeadlessRunner(const HeadlessRunner&) = delete;
  HeadlessRunner& operator=(const HeadlessRunner&) = delete;

  // Writes one raw line (a newline is added).
  void send_line(std::string_view line);
  // Sends {"id": <next id>, "cmd": cmd, "args": args} and waits for its answer line
  // ({"id", "ok"} or {"id", "err"}). Fails the test after `timeout`.
  Json call(std::string_view cmd, const Json& args = Json::object(),
            std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits until an output line satisfies `match`; answers it.
  Json wait_for(const std::function<bool(const Json&)>& match,
                std::chrono::seconds timeout = std::chrono::seconds(60));
  // Every line printed so far, parsed (a line that is not JSON is kept as a string value).
  std::vector<Json> lines() const;
  // Events ({"event", "payload"}) printed so far, in order.
  std::vector<Json> events() const;

  // The runner's process id (for a look at /proc while it runs).
  int pid() const { return pid_; }

  // Closes our end of the runner's output once a line satisfies `match`: the reader stops
  // there, and the runner's next write finds nobody reading.
  void close_output_at(std::function<bool(const Json&)> match);

  // Closes stdin and waits for the exit; answers the exit code.
  int finish(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for the exit with stdin left open; answers the exit code (128 + the signal when a
  // signal ended it).
  int wait_for_exit(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  void read_output();

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int next_id_ = 1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  std::function<bool(const Json&)> close_at_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace kavo::testing
