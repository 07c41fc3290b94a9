/*
 * Starts child processes for the tests and drives the headless runner over its standard input and
 * output. run_program runs a tool to completion, while spawn_piped starts a child behind two
 * pipes. HeadlessRunner builds on spawn_piped: the constructor starts the runner and a reader
 * thread, which parses each output line into lines_ under mutex_ and notifies changed_. call() and
 * wait_for() block on that variable until a matching line arrives. finish(), wait_for_exit() or
 * the destructor end the child and join the reader.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "support/tls_server.h"
#include "support/wait_scale.h"

extern char** environ;

namespace kavo::testing {
namespace {

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // A std::map, so a change replaces the inherited value of the same name and the result is sorted
  // by name; an entry without '=' is dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> child_arguments(const RunnerOptions& options) {
  std::vector<std::string> args = {options.exe.string()};
  if (options.server_port) {
    // With a server port, each --connect-to entry and the test CA file come before the caller's
    // own arguments.
    for (const std::string& entry : connect_to_entries(*options.server_port)) {
      args.push_back("--connect-to");
      args.push_back(entry);
    }
    args.push_back("--cainfo");
    args.push_back(test_ca().ca_cert.string());
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  return args;
}

// The pointers point into texts, which must outlive them and stay unchanged; the trailing nullptr
// ends the list as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> c_argv = c_strings(args);
  std::vector<char*> c_envp = c_strings(env);
  std::string output = options.output.empty() ? "/dev/null" : options.output.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error is made a copy of descriptor 1, so both streams land in the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; it returns an error number itself rather than setting
  // errno.
  int rc = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: a child ended by SIGKILL (9) answers 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv,
                               const ProgramOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    return fail(std::string("pipe failed: ") + std::strerror(errno));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    close(in_pipe[0]);
    close(in_pipe[1]);
    return fail(std::string("pipe failed: ") + std::strerror(error));
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> c_argv = c_strings(args);
  std::vector<char*> c_envp = c_strings(env);
  std::string output = options.output.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!output.empty())
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  PipedChild child;
  int rc = posix_spawn(&child.pid, c_argv[0], &actions, nullptr, c_argv.data(), c_envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends at once, because while it held the write end of out_pipe,
  // reading would never see end of file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  return child;
}

Json outcome(Json answer) {
  // Only objects lose their id; any other value is returned unchanged.
  if (answer.is_object()) answer.erase("id");
  return answer;
}

Json ok(Json value) {
  return Json{{"ok", std::move(value)}};
}

Json err(std::string text) {
  return Json{{"err", std::move(text)}};
}

HeadlessRunner::HeadlessRunner(RunnerOptions options) {
  std::vector<std::string> args = child_arguments(options);
  Result<PipedChild> child =
      spawn_piped(args, {.output = options.error_output, .env = options.env, .cwd = options.cwd});
  if (!child) throw std::runtime_error(child.error());
  pid_ = child->pid;
  stdin_fd_ = child->stdin_fd;
  stdout_fd_ = child->stdout_fd;
  reader_ = std::thread([this] { read_output(); });
}

HeadlessRunner::~HeadlessRunner() {
  if (!exit_code_) {
    // Closing stdin ends the runner's input; the loop below then polls up to 300 times at 100 ms
    // intervals before SIGKILL.
    if (stdin_fd_ >= 0) {
      close(stdin_fd_);
      stdin_fd_ = -1;
    }
    // Give the runner time to answer what is outstanding, then make sure it is gone.
    for (int i = 0; i < 300 && !exit_code_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        exit_code_ = status;
      else
        usleep(100 * 1000);
    }
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
    }
  }
  // Joined only after the child has ended, so the reader's read can return end of file.
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void HeadlessRunner::read_output() {
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Only complete lines are taken, and the tail after the last newline stays in pending.
    // Example: reads of {"a":1}\n{"b then ":2}\n give two lines.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      // Parsing without exceptions: an invalid line comes back discarded and is stored as a JSON
      // string instead.
      Json parsed = Json::parse(line, nullptr, false);
      std::lock_guard guard(mutex_);
      lines_.push_back(parsed.is_discarded() ? Json(line) : parsed);
      changed_.notify_all();
      // Checked for each line as it is stored; on a match the reader closes the pipe and stops,
      // ignoring any later text it has already read.
      if (close_at_ && close_at_(lines_.back())) {
        close(stdout_fd_);
        stdout_fd_ = -1;
        eof_ = true;
        changed_.notify_all();
        return;
      }
    }
    pending.erase(0, start);
  }
  std::lock_guard guard(mutex_);
  eof_ = true;
  changed_.notify_all();
}

void HeadlessRunner::close_output_at(std::function<bool(const Json&)> match) {
  std::lock_guard guard(mutex_);
  close_at_ = std::move(match);
}

void HeadlessRunner::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop continues from done; EINTR retries.
    ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the runner");
    done += static_cast<size_t>(n);
  }
}

Json HeadlessRunner::call(std::string_view cmd, const Json& args, std::chrono::seconds timeout) {
  // Ids start at 1 and rise with each call, so an answer can be paired with its request.
  int id = next_id_++;
  Json request = Json::object();
  request["id"] = id;
  request["cmd"] = cmd;
  request["args"] = args;
  send_line(request.dump());
  return wait_for(
      [id](const Json& line) {
        // Both the id and an ok or err key are required, so other lines carrying the same id are
        // passed over.
        return line.is_object() && line.contains("id") && line["id"] == id &&
               (line.contains("ok") || line.contains("err"));
      },
      timeout);
}

Json HeadlessRunner::wait_for(const std::function<bool(const Json&)>& match,
                              std::chrono::seconds timeout) {
  std::unique_lock guard(mutex_);
  // seen starts at 0, so lines printed before this wait can match too, and each line is tested
  // once.
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) return lines_[seen];
    }
    if (eof_) {
      ADD_FAILURE() << "the runner ended before the expected line";
      return Json();
    }
    // A timeout fails only if nothing new arrived. New lines get one more scan, after which the
    // passed deadline ends the wait. Failures are non-fatal and answer null Json.
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && seen == lines_.size()) {
      ADD_FAILURE() << "no expected line from the runner within " << scaled(timeout).count()
                    << " ms";
      return Json();
    }
  }
}

std::vector<Json> HeadlessRunner::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::vector<Json> HeadlessRunner::events() const {
  std::lock_guard guard(mutex_);
  std::vector<Json> out;
  for (const Json& line : lines_) {
    if (line.is_object() && line.contains("event")) out.push_back(line);
  }
  return out;
}

int HeadlessRunner::finish(std::chrono::seconds timeout) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  return wait_for_exit(timeout);
}

int HeadlessRunner::wait_for_exit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // Polls every 20 ms with WNOHANG; past the deadline the child is killed and -1 is answered.
  while (!exit_code_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the runner did not exit within " << scaled(timeout).count() << " ms";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
      break;
    }
    usleep(20 * 1000);
  }
  if (reader_.joinable()) reader_.join();
  return *exit_code_;
}

}  // namespace kavo::testing
