#include "support/minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kavo::testing {
namespace {

// Runs minisign with `args` (no shell), its output in `log`; throws with that output on failure.
void run_minisign(std::vector<std::string> args, const std::filesystem::path& log) {
  args.insert(args.begin(), "minisign");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start minisign");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("minisign failed: " + read_file(log));
}

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
  MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  run_minisign({"-G", "-f", "-W", "-p", key.public_key.string(), "-s", key.secret_key.string()},
               dir / "minisign.log");
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          SignatureKind kind) {
  std::filesystem::path signature = file;
  signature += ".minisig";
  std::vector<std::string> args = {"-S",          "-s", key.secret_key.string(), "-m",
                                   file.string(), "-x", signature.string()};
  if (kind == SignatureKind::Legacy) args.push_back("-l");
  std::filesystem::path log = file;
  log += ".minisign.log";
  run_minisign(std::move(args), log);
  return read_file(signature);
}

}  // namespace kavo::testing
