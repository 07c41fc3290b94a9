// The saved passwords of password accounts in a real Secret Service (gnome-keyring on a private
// D-Bus session), through the headless runner; and what must never leave the process in clear.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "integration/accounts_website.h"
#include "support/process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

using Keyring = PrivateSecretService::Keyring;

// Builds the object that a successful read_saved_credentials carries under "ok", with the user
// name under "u" and the password under "p", so tests can compare whole answers.
Json saved(const std::string& user, const std::string& password) {
  return Json{{"u", user}, {"p", password}};
}

// Each test gets its own PrivateSecretService, unlocked unless the constructor is given another
// keyring. The runner is started lazily on the first call and then reused by every command in that
// test.
class SavedCredentialsTest : public ::testing::Test {
 protected:
  explicit SavedCredentialsTest(Keyring keyring = Keyring::Unlocked) : service_(keyring) {}

  // service_ is declared before runner_, so the service already exists when its environment is
  // passed to the runner here.
  HeadlessRunner& runner() {
    if (!runner_) runner_ = std::make_unique<HeadlessRunner>(RunnerOptions{.env = env()});
    return *runner_;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() {
    return service_.environment();
  }

  // store, read and remove each send one command and pass the reply through outcome, returning the
  // ok or err object that tests compare against.
  Json store(const std::string& user_no, const std::string& user, const std::string& password) {
    return outcome(
        runner().call("store_saved_credentials",
                      {{"userNo", user_no}, {"userName", user}, {"password", password}}));
  }
  Json read(const std::string& user_no) {
    return outcome(runner().call("read_saved_credentials", {{"userNo", user_no}}));
  }
  Json remove(const std::string& user_no) {
    return outcome(runner().call("delete_saved_credentials", {{"userNo", user_no}}));
  }

  PrivateSecretService service_;
  std::unique_ptr<HeadlessRunner> runner_;
};

TEST_F(SavedCredentialsTest, StoreReadOverwriteAndDelete) {
  // Before anything is saved, a read succeeds with null rather than failing.
  EXPECT_EQ(read("4711"), ok(nullptr));
  EXPECT_EQ(store("4711", "bob", "hunter2"), ok(nullptr));
  EXPECT_EQ(read("4711"), ok(saved("bob", "hunter2")));
  // The user number is compared as text, exactly.
  for (const char* other : {"47", "04711", "4711 ", "+4711"}) {
    // Each of these differs from "4711" only by a prefix, a suffix, a leading zero or a space, and
    // each must find nothing.
    SCOPED_TRACE(other);
    EXPECT_EQ(read(other), ok(nullptr));
  }

  // A new save replaces the old one, also under another user name; one entry remains.
  EXPECT_EQ(store("4711", "bob", "second"), ok(nullptr));
  EXPECT_EQ(read("4711"), ok(saved("bob", "second")));
  EXPECT_EQ(store("4711", "bobby", "third"), ok(nullptr));
  EXPECT_EQ(read("4711"), ok(saved("bobby", "third")));
  // Counts the service's entries whose "kavo-user-no" attribute is "4711", so two saves under
  // different user names must still leave exactly one.
  EXPECT_EQ(service_.count_entries("kavo-user-no", "4711"), 1u);

  EXPECT_EQ(remove("4711"), ok(nullptr));
  EXPECT_EQ(read("4711"), ok(nullptr));
  EXPECT_EQ(remove("4711"), ok(nullptr));  // nothing saved is no failure
  EXPECT_EQ(service_.count_entries("kavo-user-no", "4711"), 0u);
}

// Stores seven accounts whose user numbers include signs, leading zeros, quotes, slashes,
// wildcards, UTF-8 and the empty string, then reads each one back unchanged.
TEST_F(SavedCredentialsTest, EveryUserNumberKeepsItsOwnEntry) {
  const std::vector<std::pair<std::string, Json>> accounts = {
      {"1", saved("one", "p1")},
      {"-5", saved("minus", "p-5")},
      {"0042", saved("zeros", "p42")},
      {"a b/c\"\\\xC3\xA9*?", saved("odd \xE6\xBC\xA2", "p odd")},
      {"", saved("empty number", "p0")},
      {"big", saved("", std::string(4096, 'x'))},
      {"nul", saved("bytes", std::string("a\0b\x01\xC3\xA9", 6))},
  };
  // ASSERT ends the test at the first failed save, so the reads below never run against a partial
  // set.
  for (const auto& [user_no, entry] : accounts)
    ASSERT_EQ(store(user_no, entry["u"], entry["p"]), ok(nullptr)) << user_no;
  for (const auto& [user_no, entry] : accounts) {
    SCOPED_TRACE(user_no);
    EXPECT_EQ(read(user_no), ok(entry));
  }
  EXPECT_EQ(remove("-5"), ok(nullptr));
  EXPECT_EQ(read("-5"), ok(nullptr));
  EXPECT_EQ(read("1"), ok(saved("one", "p1")));

  // A NUL would cut the key short and reach another account's entry.
  Json nul = store(std::string("1\0-x", 4), "x", "y");
  // The store is refused with its own message instead of writing under the shortened key "1".
  EXPECT_EQ(nul, Json({{"err",
                        "Failed to store saved credentials: the user number holds a NUL "
                        "character"}}));
  // If the key were cut at the NUL, this read would match "1" and return that account's password.
  EXPECT_EQ(read(std::string("1\0", 2)),
            Json({{"err",
                   "Failed to read saved credentials: the user number holds a NUL "
                   "character"}}));
  // The refused store and read left the entry for "1" unchanged.
  EXPECT_EQ(read("1"), ok(saved("one", "p1")));
}

TEST_F(SavedCredentialsTest, ArgumentErrorsAnswerTheDispatcherTexts) {
  EXPECT_EQ(outcome(runner().call("read_saved_credentials", Json::object())),
            Json({{"err",
                   "invalid args `userNo` for command `read_saved_credentials`: command "
                   "read_saved_credentials missing required key userNo"}}));
  // The page's number must be its decimal text.
  EXPECT_EQ(outcome(runner().call("delete_saved_credentials", {{"userNo", 4711}})),
            Json({{"err",
                   "invalid args `userNo` for command `delete_saved_credentials`: invalid type: "
                   "integer `4711`, expected a string"}}));
  // The password's wrong type is reported without quoting its value, unlike the userNo error
  // above, which shows `4711`.
  EXPECT_EQ(outcome(runner().call("store_saved_credentials",
                                  {{"userNo", "1"}, {"userName", "u"}, {"password", 123456}})),
            Json({{"err",
                   "invalid args `password` for command `store_saved_credentials`: invalid "
                   "type: integer, expected a string"}}));
  // None of the refused calls created an entry.
  EXPECT_EQ(service_.count_entries("kavo-user-no", "1"), 0u);
}

// Each case builds its own environment: no bus, a bus with no service, a locked keyring, no
// keyring yet, or a service that never replies. All three operations are run against each one.
TEST(SavedCredentialsUnreachable, EveryOperationFailsWithItsCause) {
  struct Case {
    const char* name;
    std::optional<Keyring> keyring;  // none: no bus at all
    std::string cause;
    // With made_before set, the service first starts unlocked so a keyring exists, and only then
    // restarts in the given state.
    bool made_before = false;  // the keyring was made (unlocked) before it runs as given
  };
  // The two Locked cases differ only in made_before, which separates "locked" from "no keyring
  // made yet".
  const std::vector<Case> cases = {
      {"no bus", std::nullopt, "no secret service is reachable: "},
      {"nobody serves the name", Keyring::None, "no secret service is reachable: "},
      {"locked keyring", Keyring::Locked, "the keyring is locked", true},
      {"no keyring made yet", Keyring::Locked, "there is no keyring to save in: "},
      {"a service that never answers", Keyring::Silent,
       "the secret service did not answer within 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PrivateSecretService> service;
    TempDir nowhere;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    if (c.keyring) {
      service.emplace(c.made_before ? Keyring::Unlocked : *c.keyring);
      if (c.made_before) service->restart(*c.keyring);
      env = service->environment();
    } else {
      // Points the bus address at a socket path inside a fresh empty directory, so nothing can be
      // listening there.
      env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "no-bus").string()},
             {"XDG_RUNTIME_DIR", nowhere.path().string()},
             {"DISPLAY", std::nullopt}};
    }
    // Only the silent service is to run into the wait; any other gets one long enough that a
    // busy machine's slow keyring still answers with its own cause.
    const std::chrono::milliseconds wait = c.keyring == Keyring::Silent
                                               ? std::chrono::milliseconds(2000)
                                               : scaled(std::chrono::seconds(60));
    // The runner waits for the secret store for this long. The silent case expects its cause to
    // name 2 s.
    HeadlessRunner runner(
        {.args = {"--secret-store-wait-ms", std::to_string(wait.count())}, .env = env});
    const std::vector<std::pair<std::string, Json>> calls = {
        {"store", Json{{"userNo", "1"}, {"userName", "u"}, {"password", "never-saved"}}},
        {"read", Json{{"userNo", "1"}}},
        {"delete", Json{{"userNo", "1"}}},
    };
    for (const auto& [verb, args] : calls) {
      SCOPED_TRACE(verb);
      // The verbs map to store_saved_credentials, read_saved_credentials and
      // delete_saved_credentials.
      Json answer = outcome(runner.call(verb + "_saved_credentials", args));
      // Nothing saved means nothing to unlock: only the save needs the locked keyring.
      if (c.keyring == Keyring::Locked && verb != "store") {
        EXPECT_EQ(answer, ok(nullptr));
        continue;
      }
      // An answer without "err" ends the whole test here, since reading its text on the next line
      // would fail.
      ASSERT_TRUE(answer.contains("err")) << answer;
      std::string text = answer["err"];
      // Matches a prefix because causes ending in ": " are followed by a detail that varies.
      EXPECT_TRUE(text.starts_with("Failed to " + verb + " saved credentials: " + c.cause)) << text;
    }
    // The runner still answers a command after all three failures.
    EXPECT_EQ(outcome(runner.call("is_debug")), ok(false));  // the runner still answers
    // Nothing was written anywhere instead.
    if (service) {
      // Searches every file under the service's home for the clear password, to show that no
      // fallback store received it.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(service->home())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_file(entry.path()).find("never-saved"), std::string::npos) << entry.path();
      }
    }
  }
}

TEST(SavedCredentialsLocked, AnEntryOfALockedKeyringIsNeitherReadNorDeleted) {
  PrivateSecretService service(Keyring::Unlocked);
  {
    // The inner scope ends this runner before the service restarts locked.
    HeadlessRunner runner({.env = service.environment()});
    ASSERT_EQ(outcome(runner.call("store_saved_credentials",
                                  {{"userNo", "7"}, {"userName", "u"}, {"password", "pw"}})),
              ok(nullptr));
  }
  service.restart(Keyring::Locked);
  HeadlessRunner runner({.env = service.environment()});
  // This expected text begins with "the keyring is locked", so it also matches the prefix checked
  // in the unreachable test.
  const std::string locked = "the keyring is locked and was not unlocked";
  EXPECT_EQ(outcome(runner.call("read_saved_credentials", {{"userNo", "7"}})),
            Json({{"err", "Failed to read saved credentials: " + locked}}));
  EXPECT_EQ(outcome(runner.call("delete_saved_credentials", {{"userNo", "7"}})),
            Json({{"err", "Failed to delete saved credentials: " + locked}}));
  // Nothing saved for a number: nothing to unlock.
  EXPECT_EQ(outcome(runner.call("read_saved_credentials", {{"userNo", "8"}})), ok(nullptr));
  // The refused delete kept the entry.
  EXPECT_EQ(service.count_entries("kavo-user-no", "7"), 1u);

  // Restarting unlocked shows that the entry survived the locked period intact.
  service.restart(Keyring::Unlocked);
  HeadlessRunner again({.env = service.environment()});
  EXPECT_EQ(outcome(again.call("read_saved_credentials", {{"userNo", "7"}})), ok(saved("u", "pw")));
}

// Every byte of every regular file below `dir`, except the one at `skip`, with its path.
std::vector<std::pair<std::filesystem::path, std::string>> files_below(
    const std::filesystem::path& dir, const std::filesystem::path& skip = {}) {
  // files_below collects every regular file under dir as (path, whole contents), skipping the one
  // path given as skip.
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Skipping skip keeps the program's own copy out of the search, since its bytes are not
    // output.
    if (!entry.is_regular_file() || entry.path() == skip) continue;
    files.emplace_back(entry.path(), read_file(entry.path()));
  }
  return files;
}

// Reads /proc/<pid>/<name>. cmdline and environ hold NUL-separated strings, which find() still
// searches as bytes.
std::string proc_file(int pid, const char* name) {
  return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// Feeds every kind of secret through the runner: login, wrong login, one-time password, OAuth
// token, registration password, saved password and session cookie. It then searches the process's
// command line, environment, log, stderr and the keyring files for each one.
TEST(Secrecy, NoSecretReachesALogLineAFileTheCommandLineOrTheEnvironment) {
  // Secrets unlike anything else on the machine, so a search finds only a leak.
  const std::string mark = std::to_string(std::random_device()());
  const std::string password = "Pw-" + mark + "-saved";
  const std::string wrong = "Pw-" + mark + "-wrong";
  const std::string registered = "Pw-" + mark + "-registered";
  const std::string token = "Tok-" + mark;
  const std::string otp = "Otp-" + mark;

  // log.txt lies beside the executable, so the runner runs from a folder of its own.
  TempDir bin;
  // The program is copied into its own temporary folder so that its log.txt lands there and
  // nowhere shared.
  const auto exe = bin / "kavo-headless-testbed";
  place_program(KAVO_HEADLESS_TESTBED_PATH, exe);
  AccountsWebsite site;
  // The site's one-time-password reply carries otp, so it has to pass through the runner.
  site.script({.otp_body = R"({"otp":")" + otp + R"("})"});
  PrivateSecretService service;
  HeadlessRunner runner({.exe = exe,
                         .env = service.environment(),
                         .server_port = site.port(),
                         .error_output = bin / "stderr.txt"});

  // Logging is on so that log.txt holds what the commands did and is worth searching.
  ASSERT_EQ(outcome(runner.call("set_logging", {{"enabled", true}})), ok(nullptr));
  // This login must succeed and hand back the OTP, so the secret reached the process and then had
  // to stay out of its logs.
  Json signed_in = outcome(runner.call("login", {{"username", "bob"}, {"password", "hunter2"}}));
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
  EXPECT_NE(signed_in["ok"].get<std::string>().find(otp), std::string::npos);
  // The wrong password is sent and refused. It must still never be written anywhere.
  EXPECT_EQ(outcome(runner.call("login", {{"username", "bob"}, {"password", wrong}})),
            Json({{"err", "INVALID_CREDENTIALS"}}));
  EXPECT_EQ(
      outcome(runner.call(
          "set_auth_info",
          {{"authKey", otp}, {"userName", "bob"}, {"userNo", 4711}, {"characterCount", "3"}})),
      ok(nullptr));
  EXPECT_TRUE(outcome(runner.call("exchange_oauth_token", {{"token", token}})).contains("ok"));
  // Registration is expected to fail, but its password still passes through the process.
  EXPECT_TRUE(outcome(runner.call("register_new_account",
                                  {{"login", "bob"}, {"email", "a@b.c"}, {"password", registered}}))
                  .contains("err"));
  EXPECT_EQ(outcome(runner.call("store_saved_credentials",
                                {{"userNo", "4711"}, {"userName", "bob"}, {"password", password}})),
            ok(nullptr));
  EXPECT_EQ(outcome(runner.call("read_saved_credentials", {{"userNo", "4711"}})),
            ok(saved("bob", password)));
  // The session cookie is known only from the site's side. An empty cookie would be found in any
  // text, so it is asserted non-empty.
  const std::string cookie = site.session_of("bob");
  ASSERT_FALSE(cookie.empty());

  const std::vector<std::string> secrets = {password, wrong,  registered, token,
                                            otp,      cookie, "hunter2"};
  // expect_clean fails once for each secret found in bytes, naming the secret and where it was
  // found.
  auto expect_clean = [&](const std::string& where, const std::string& bytes) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " found in " << where;
  };
  // While it runs: its command line and its environment.
  expect_clean("the command line", proc_file(runner.pid(), "cmdline"));
  // These /proc files exist only while the process runs, so they are read before finish().
  expect_clean("the environment", proc_file(runner.pid(), "environ"));
  // finish() is called before the log is read, so the log is complete.
  EXPECT_EQ(runner.finish(), 0);

  // The log must exist, so the scan below is not empty.
  ASSERT_TRUE(std::filesystem::exists(bin / "log.txt"));
  for (const auto& [path, bytes] : files_below(bin.path(), exe)) expect_clean(path, bytes);
  // The keyring's own files hold the saved password encrypted only.
  auto home = files_below(service.home());
  // Requires the keyring to have files at all, so that checking them for clear secrets means
  // something.
  EXPECT_FALSE(home.empty());
  for (const auto& [path, bytes] : home) expect_clean(path, bytes);
}

}  // namespace
}  // namespace kavo::testing
