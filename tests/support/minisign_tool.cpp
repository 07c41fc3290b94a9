/*
 * Makes minisign keys and signatures for tests by running the minisign command, or the
 * release-signing script, through run_program. Each run sends the tool's output to a log file
 * beside its result. It throws with that log's text when the tool exits non-zero, or with the
 * start error when the tool cannot start. A signature is read back from the signed file's path
 * with .minisig appended.
 */
#include "support/minisign_tool.h"

#include <stdexcept>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

// Runs minisign with `args` (no shell), its output in `log`; throws with that output on failure.
void run_minisign(std::vector<std::string> args, const std::filesystem::path& log) {
  // The program name goes first so that run_program finds minisign on PATH.
  args.insert(args.begin(), "minisign");
  Result<int> status = run_program(args, {.output = log});
  if (!status) throw std::runtime_error(status.error());
  if (*status != 0) throw std::runtime_error("minisign failed: " + read_file(log));
}

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
  MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  // -G generates a pair, -f overwrites an existing one, and -W leaves the secret key without a
  // password.
  run_minisign({"-G", "-f", "-W", "-p", key.public_key.string(), "-s", key.secret_key.string()},
               dir / "minisign.log");
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          SignatureKind kind, std::string_view trusted_comment) {
  std::filesystem::path signature = file;
  signature += ".minisig";
  std::vector<std::string> args = {"-S",          "-s", key.secret_key.string(), "-m",
                                   file.string(), "-x", signature.string()};
  if (kind == SignatureKind::Legacy) args.push_back("-l");
  // An empty comment leaves -t out, so minisign writes its default trusted comment.
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(std::string(trusted_comment));
  }
  std::filesystem::path log = file;
  log += ".minisign.log";
  run_minisign(std::move(args), log);
  return read_file(signature);
}

std::string sign_release(const MinisignKey& key, const std::filesystem::path& file,
                         std::string_view version, std::string_view platform) {
  std::filesystem::path log = file;
  log += ".sign_release.log";
  std::vector<std::string> args = {
      "bash",       std::string(KAVO_SOURCE_DIR) + "/tools/sign_release.sh",
      "-s",         key.secret_key.string(),
      "-v",         std::string(version),
      "-p",         std::string(platform),
      file.string()};
  Result<int> status = run_program(args, {.output = log});
  if (!status) throw std::runtime_error(status.error());
  if (*status != 0) throw std::runtime_error("sign_release.sh failed: " + read_file(log));
  // The script is given no output path, so the signature is read from the file name plus .minisig.
  std::filesystem::path signature = file;
  signature += ".minisig";
  return read_file(signature);
}

}  // namespace kavo::testing
