// The self-update end to end: update_launcher through the headless runner and the manifest
// updater through its probe, each running as a copy in a folder of its own (a successful
// install replaces the executable that runs it), against a local HTTPS server that serves a
// "new build" signed with a throw-away minisign key.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "http/trusted_host.h"
#include "kavo/service_profile.h"
#include "pages/app_info.h"
#include "services/game_files/sha256.h"
#include "support/minisign_tool.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"
#include "update/launcher_download.h"
#include "update/manifest.h"
#include "update/package.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDownloadBase = "https://" + std::string(profile::kDownloadHost);

std::string build_url(std::string_view name) {
  return kDownloadBase + "/builds/" + std::string(name);
}

// `exe` placed in `folder` as the program a test runs: the install renames over a hard link and
// leaves the build's own file alone.
fs::path place_in(const fs::path& exe, const fs::path& folder) {
  fs::path placed = folder / exe.filename();
  place_program(exe, placed);
  return placed;
}

// The digest of a file, read a piece at a time: a sanitizer build of the runner is about
// 100 MB, and copies of it held for a comparison cost more than the rest of a test.
std::string digest_of(const fs::path& path) {
  Result<std::string> digest = services::calculate_file_hash(path);
  if (!digest) throw std::runtime_error(digest.error());
  return *digest;
}

fs::perms permission_bits(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared();
    shared_->target = read_file(KAVO_UPDATE_TARGET_PATH);
    shared_->trusted = make_minisign_key(shared_->dir.path(), "trusted");
    shared_->other = make_minisign_key(shared_->dir.path(), "other");
    shared_->build = shared_->dir / "build";
    write_file(shared_->build, shared_->target);
    shared_->good_signature = signed_as("1.0.1");
    shared_->other_signature = sign_release(shared_->other, shared_->build, "1.0.1");
  }

  // The new build's signature as the release signer makes it, with the trusted key.
  static std::string signed_as(std::string_view version,
                               std::string_view platform = update::kPlatformKey) {
    return sign_release(shared_->trusted, shared_->build, version, platform);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  UpdateTest() {
    auto& r = server_.routes();
    r.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req.path);
      seen_changed_.notify_all();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto serve = [&r](const std::string& path, const std::string& body) {
      r.Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
    };
    const std::string& build = shared_->target;
    serve("/builds/new", build);
    serve("/builds/new.minisig", shared_->good_signature);
    serve("/builds/other-key", build);
    serve("/builds/other-key.minisig", shared_->other_signature);
    serve("/builds/unsigned", build);  // its .minisig is a 404
    // Signed with the trusted key, but as something else than a newer build for this platform.
    serve("/builds/old", build);
    serve("/builds/old.minisig", signed_as("0.9.0"));
    serve("/builds/same", build);
    serve("/builds/same.minisig", signed_as(pages::kAppVersion));
    serve("/builds/windows", build);
    serve("/builds/windows.minisig", signed_as("1.0.1", "windows-x86_64"));
    serve("/builds/unlabelled", build);
    serve("/builds/unlabelled.minisig", minisign_sign(shared_->trusted, shared_->build));
    std::string tampered = build;
    tampered[tampered.size() / 2] ^= 0x01;
    serve("/builds/tampered", tampered);
    serve("/builds/tampered.minisig", shared_->good_signature);
    serve("/builds/slow.minisig", shared_->good_signature);
    r.Get("/builds/slow", [this, build](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      seen_changed_.wait_for(lock, scaled(30s), [this] { return released_; });
      res.set_content(build, "application/octet-stream");
    });
    r.Get("/builds/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://evil.example/builds/new", 302);
    });
    r.Get("/gameserver/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.start();
  }

  // Lets a held download finish, so the server can stop.
  ~UpdateTest() override { release(); }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    seen_changed_.notify_all();
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  void wait_until_seen(const std::string& path) {
    std::unique_lock lock(mutex_);
    bool arrived = seen_changed_.wait_for(lock, scaled(30s), [&] {
      return std::find(seen_.begin(), seen_.end(), path) != seen_.end();
    });
    ASSERT_TRUE(arrived) << path << " was never requested";
  }

  void serve_manifest(const std::string& version, const std::string& url,
                      const std::string& signature) {
    Json doc = {{"version", version},
                {"notes", "Test build"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    std::lock_guard lock(mutex_);
    manifest_ = doc.dump();
  }

  // A program started from `exe` with the test network, the test key and the marker file.
  RunnerOptions options(const fs::path& exe, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--update-key", shared_->trusted.public_key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunnerOptions{.exe = exe,
                         .args = std::move(args),
                         .env = {{"KAVO_UPDATE_MARKER", marker().string()}},
                         .server_port = server_.port()};
  }

  fs::path marker() const { return dir_ / "started.txt"; }

  static std::string call_text(const std::string& cmd, const Json& args, int id) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
  }

  struct Shared {
    TempDir dir;
    std::string target;  // the new build's bytes
    fs::path build;      // a copy of them, to sign
    MinisignKey trusted;
    MinisignKey other;
    std::string good_signature;   // signed as 1.0.1 for this platform
    std::string other_signature;  // the same, signed with a key nobody trusts
  };
  static inline Shared* shared_ = nullptr;

  TempDir dir_;
  std::mutex mutex_;
  std::condition_variable seen_changed_;
  std::vector<std::string> seen_;
  bool released_ = false;
  std::string manifest_;
  TlsServer server_;
};

// The new build ran in place of the old process: no arguments, nothing blocked, nothing
// inherited beyond the standard descriptors.
void expect_started_as_new_build(const fs::path& marker, const fs::path& exe,
                                 const std::string& target) {
  ASSERT_TRUE(fs::exists(marker)) << "the new build did not start";
  std::string started = read_file(marker);
  EXPECT_NE(started.find("argc=1\n"), std::string::npos) << started;
  EXPECT_NE(started.find("argv0=" + exe.string() + "\n"), std::string::npos) << started;
  EXPECT_NE(started.find("sigblk=0000000000000000\n"), std::string::npos) << started;
  EXPECT_NE(started.find("fds=\n"), std::string::npos) << started;
  EXPECT_TRUE(read_file(exe) == target) << "the executable does not hold the new build";
}

TEST_F(UpdateTest, RefusesUntrustedAddressesBeforeAnyRequest) {
  HeadlessRunner runner(options(KAVO_HEADLESS_TESTBED_PATH));
  for (std::string url : {"http://" + std::string(profile::kDownloadHost) + "/builds/new",
                          std::string("https://evil.example/builds/new"),
                          std::string("https://127.0.0.1/builds/new"), std::string("notaurl"),
                          std::string("https://dl.brightfold.example.evil.example/builds/new")}) {
    SCOPED_TRACE(url);
    Json answer = runner.call("update_launcher", {{"downloadUrl", url}});
    EXPECT_EQ(answer.value("err", ""), http::validate_url(url).error());
  }
  Json missing = runner.call("update_launcher", Json::object());
  EXPECT_EQ(missing.value("err", ""),
            "invalid args `downloadUrl` for command `update_launcher`: command update_launcher "
            "missing required key downloadUrl");
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_TRUE(seen().empty());
}

TEST_F(UpdateTest, FailuresLeaveTheRunningBuildInPlace) {
  struct Case {
    std::string name;
    std::string url;
    std::string want_error;  // exact, or the start of it when `prefix`
    bool prefix = false;
    std::string also;  // a further part of the text
  };
  const std::vector<Case> cases = {
      {"missing build", build_url("missing"), "Server returned status: 404 Not Found"},
      {"redirect to an untrusted host", build_url("redirect"),
       http::validate_url("https://evil.example/builds/new").error()},
      {"signed with another key", build_url("other-key"), std::string(update::kAuthenticityFailure),
       true, "not with the trusted key"},
      {"no signature", build_url("unsigned"), std::string(update::kAuthenticityFailure), true,
       "Server returned status: 404 Not Found"},
      {"build altered after signing", build_url("tampered"),
       std::string(update::kAuthenticityFailure), true, "the signature does not match the file"},
      {"an older build", build_url("old"), std::string(update::kAuthenticityFailure), true,
       "the build was signed as version 0.9.0, which is not newer than the running version " +
           std::string(pages::kAppVersion)},
      {"the running build again", build_url("same"), std::string(update::kAuthenticityFailure),
       true, "which is not newer than the running version"},
      {"a build for another platform", build_url("windows"),
       std::string(update::kAuthenticityFailure), true,
       "the build was signed for windows-x86_64, not for linux-x86_64"},
      {"a signature without a build label", build_url("unlabelled"),
       std::string(update::kAuthenticityFailure), true,
       "the signature's trusted comment does not name a launcher build"},
  };
  const std::string original = digest_of(KAVO_HEADLESS_TESTBED_PATH);
  // One launcher for every case: each failure must also let the next update start.
  fs::path exe = place_in(KAVO_HEADLESS_TESTBED_PATH, dir_ / "bin");
  HeadlessRunner runner(options(exe));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = runner.call("update_launcher", {{"downloadUrl", c.url}});
    std::string error = answer.value("err", "");
    if (c.prefix)
      EXPECT_TRUE(error.starts_with(c.want_error)) << error;
    else
      EXPECT_EQ(error, c.want_error);
    EXPECT_NE(error.find(c.also), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "launcher_update.exe"));
    EXPECT_FALSE(fs::exists(marker())) << "a new build was started";
  }
  EXPECT_EQ(runner.finish(), 0) << "the launcher keeps running after a failed update";
  EXPECT_EQ(digest_of(exe), original) << "the executable was changed";
}

TEST_F(UpdateTest, AnUnsafeFolderKeepsTheVerifiedDownloadAndTheRunningBuild) {
  const std::string original = digest_of(KAVO_HEADLESS_TESTBED_PATH);
  for (std::string name : {"games & more", "costs$5"}) {
    SCOPED_TRACE(name);
    TempDir folder;
    fs::path exe = place_in(KAVO_HEADLESS_TESTBED_PATH, folder / name);
    HeadlessRunner runner(options(exe));
    Json answer = runner.call("update_launcher", {{"downloadUrl", build_url("new")}});
    EXPECT_EQ(answer.value("err", ""),
              "Unsafe path detected: paths must not contain shell metacharacters");
    EXPECT_EQ(runner.finish(), 0);
    ASSERT_TRUE(fs::exists(folder / name / "launcher_update.exe"));
    EXPECT_TRUE(read_file(folder / name / "launcher_update.exe") == shared_->target);
    EXPECT_EQ(digest_of(exe), original);
  }
}

TEST_F(UpdateTest, InstallsTheSignedBuildAndRestartsAsIt) {
  ASSERT_EQ(permission_bits(KAVO_HEADLESS_TESTBED_PATH), fs::perms(0755));
  fs::path exe = place_in(KAVO_HEADLESS_TESTBED_PATH, dir_ / "bin");
  HeadlessRunner runner(options(exe));
  runner.send_line(call_text("update_launcher", {{"downloadUrl", build_url("new")}}, 1));
  // The new build records its start and exits 0; the old process never answers.
  EXPECT_EQ(runner.finish(), 0);
  expect_started_as_new_build(marker(), exe, shared_->target);
  EXPECT_EQ(permission_bits(exe), fs::perms(0755));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "launcher_update.exe"));
  for (const Json& line : runner.lines()) EXPECT_FALSE(line.contains("id")) << line.dump();
  EXPECT_EQ(seen(), (std::vector<std::string>{"/builds/new", "/builds/new.minisig"}));
}

TEST_F(UpdateTest, OfTwoOverlappingCallsOneProceedsAndTheOtherIsRefused) {
  fs::path exe = place_in(KAVO_HEADLESS_TESTBED_PATH, dir_ / "bin");
  HeadlessRunner runner(options(exe));
  runner.send_line(call_text("update_launcher", {{"downloadUrl", build_url("slow")}}, 1));
  wait_until_seen("/builds/slow");
  Json second = runner.call("update_launcher", {{"downloadUrl", build_url("new")}});
  EXPECT_EQ(second.value("err", ""), "Update already in progress");
  release();
  EXPECT_EQ(runner.finish(), 0);
  expect_started_as_new_build(marker(), exe, shared_->target);
  auto requests = seen();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/builds/new"), 0)
      << "the refused call downloaded nothing";
}

// One manifest, one start of the updater: each case runs on its own, as each starts a program.
struct ManifestCase {
  std::string name;
  std::string version;
  std::string (*signature)();
  std::string mode;
  std::string want_line;  // the probe's line; empty when the new build must have started
  std::string also;       // a further part of the line
};

// ctest shows the case by its name rather than its bytes.
void PrintTo(const ManifestCase& c, std::ostream* out) {
  *out << c.name;
}

class ManifestUpdaterTest : public UpdateTest, public ::testing::WithParamInterface<ManifestCase> {
 public:
  static std::vector<ManifestCase> cases() {
    const std::string bad_error = "Updater failed: " + std::string(update::kAuthenticityFailure);
    auto good = [] { return shared_->good_signature; };
    return {
        {"silent_newer", "1.0.1", good, "silent", ""},
        {"dialog_with_consent_newer", "1.0.10", [] { return signed_as("1.0.10"); }, "dialog-yes",
         ""},
        {"silent_same_version", "1.0.0", good, "silent", R"({"answer":null})"},
        {"silent_older", "0.9.9", good, "silent", R"({"answer":null})"},
        {"silent_another_key", "1.0.1", [] { return shared_->other_signature; }, "silent",
         bad_error},
        {"silent_no_signature", "1.0.1", [] { return std::string(); }, "silent", bad_error},
        {"dialog_unorderable_version", "1.0.1-rc1", good, "dialog-yes", R"({"answer":null})"},
        {"silent_signed_for_another_version", "1.0.2", good, "silent", bad_error,
         "the build was signed as version 1.0.1, but the manifest lists 1.0.2"},
        {"dialog_an_older_build_offered_as_newer", "1.0.1", [] { return signed_as("0.9.0"); },
         "dialog-yes", R"({"error":")" + std::string(update::kAuthenticityFailure),
         "the build was signed as version 0.9.0, but the manifest lists 1.0.1"},
        {"silent_signed_for_another_platform", "1.0.1",
         [] { return signed_as("1.0.1", "linux-aarch64"); }, "silent", bad_error,
         "the build was signed for linux-aarch64, not for linux-x86_64"},
        {"silent_no_build_label", "1.0.1",
         [] { return minisign_sign(shared_->trusted, shared_->build); }, "silent", bad_error,
         "does not name a launcher build"},
    };
  }
};

TEST_P(ManifestUpdaterTest, InstallsOnlyASignedNewerBuild) {
  const ManifestCase& c = GetParam();
  serve_manifest(c.version, build_url("new"), c.signature());
  TempDir folder;
  // A copy with its own mode (a link would change the build's): the new build must take the
  // executable's permission bits.
  const fs::path exe = folder / "bin" / fs::path(KAVO_UPDATER_PROBE_PATH).filename();
  fs::create_directories(exe.parent_path());
  fs::copy_file(KAVO_UPDATER_PROBE_PATH, exe);
  fs::permissions(exe, fs::perms(0750));
  const std::string original = digest_of(exe);
  HeadlessRunner probe(options(exe, {"--mode", c.mode}));
  EXPECT_EQ(probe.finish(), 0);
  std::vector<Json> lines = probe.lines();
  if (c.want_line.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front().dump();
    expect_started_as_new_build(marker(), exe, shared_->target);
    EXPECT_EQ(permission_bits(exe), fs::perms(0750));
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].dump().starts_with(c.want_line) ||
                lines[0].value("error", "").starts_with(c.want_line))
        << lines[0].dump();
    EXPECT_NE(lines[0].dump().find(c.also), std::string::npos) << lines[0].dump();
    EXPECT_EQ(digest_of(exe), original);
    EXPECT_FALSE(fs::exists(marker()));
  }
  // Nothing but the executable: no download is left behind either way.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "bin"), fs::directory_iterator{}), 1);
}

INSTANTIATE_TEST_SUITE_P(Manifests, ManifestUpdaterTest,
                         ::testing::ValuesIn(ManifestUpdaterTest::cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(UpdateTest, TheReleaseSignersManifestInstallsItsBuild) {
  // The publishing step as a community runs it: sign the build, publish the manifest it prints.
  fs::path build = dir_ / "release" / "kavo-launcher";
  fs::create_directories(build.parent_path());
  write_file(build, shared_->target);
  fs::path printed = dir_ / "latest.json";
  Result<int> status = run_program({"bash", std::string(KAVO_SOURCE_DIR) + "/tools/sign_release.sh",
                                    "-s", shared_->trusted.secret_key.string(), "-v", "1.0.1", "-u",
                                    build_url("new"), "-n", "Faster start", build.string()},
                                   {.output = printed});
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(*status, 0) << read_file(printed);
  auto manifest = update::parse_manifest(read_file(printed));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->release.notes, "Faster start");
  ASSERT_TRUE(manifest->package.has_value());
  EXPECT_EQ(manifest->package->signature, read_file(fs::path(build.string() + ".minisig")));
  {
    std::lock_guard lock(mutex_);
    manifest_ = read_file(printed);
  }

  fs::path exe = place_in(KAVO_UPDATER_PROBE_PATH, dir_ / "bin");
  HeadlessRunner probe(options(exe, {"--mode", "silent"}));
  EXPECT_EQ(probe.finish(), 0);
  EXPECT_TRUE(probe.lines().empty()) << probe.lines().front().dump();
  expect_started_as_new_build(marker(), exe, shared_->target);

  // A version or platform the launcher could not read is refused before anything is signed.
  for (std::vector<std::string> wrong : {std::vector<std::string>{"-v", "1.0.1-rc1"},
                                         std::vector<std::string>{"-v", "1.0.1", "-p", "Linux"}}) {
    std::vector<std::string> args = {"bash",
                                     std::string(KAVO_SOURCE_DIR) + "/tools/sign_release.sh", "-s",
                                     shared_->trusted.secret_key.string()};
    args.insert(args.end(), wrong.begin(), wrong.end());
    args.push_back(build.string() + ".other");
    write_file(args.back(), "x");
    Result<int> refused = run_program(args);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(*refused, 2);
    EXPECT_FALSE(fs::exists(args.back() + ".minisig"));
  }
}

TEST_F(UpdateTest, AManifestHostThatIsGoneFailsTheCheck) {
  fs::path exe = place_in(KAVO_UPDATER_PROBE_PATH, dir_ / "bin");
  RunnerOptions probe_options = options(exe, {"--mode", "silent"});
  {
    // The server's port with nothing behind it: the service's hosts are unreachable.
    TlsServer gone;
    gone.start();
    probe_options.server_port = gone.port();
  }
  HeadlessRunner probe(probe_options);
  EXPECT_EQ(probe.finish(), 0);
  std::vector<Json> lines = probe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0]
          .value("error", "")
          .starts_with("Failed to check updates: the update manifest could not be fetched: "))
      << lines[0].dump();
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace kavo::testing
