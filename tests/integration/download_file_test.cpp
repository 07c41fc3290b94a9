// One file against the scripted server: each way an attempt can end (its text, what stays on
// disk, what stays counted), and the retry ladders on top of it.

#include "services/download/download_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/policy.h"
#include "integration/download_fixture.h"
#include "services/download/download_retry.h"
#include "services/download/download_verify.h"
#include "support/tls_server.h"
#include "support/wait_scale.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using services::ErrorClass;
using namespace std::chrono_literals;

constexpr size_t kSize = 200'000;

http::Client download_client() {
  auto client = http::build_client_for(http::ClientUse::GameDownloads);
  EXPECT_TRUE(client.has_value());
  return *client;
}

// The target's expected state after one attempt; Same leaves the disk unchecked.
enum class OnDisk { Absent, Empty, Whole, Same };

class DownloadFileTest : public DownloadFixture {
 protected:
  // A single attempt with an empty stop token and no retries, so each case sees exactly one
  // ending.
  services::Downloaded fetch(const services::FileInfo& file) {
    return services::download_file(file, client_, folder(), {});
  }
  // The game folder as a run opens it, once it is there.
  const services::GameFolder& folder() {
    // Opened on first use and kept; the case loop resets it after recreating game_, so no case
    // reuses a handle to a removed folder.
    if (!folder_) folder_ = services::open_game_folder(game_);
    return *folder_;
  }
  http::Client client_ = download_client();
  std::optional<services::GameFolder> folder_;
};

// For each scripted server mode, the test checks the error text and its class, the counter, and
// what is left at the target.
TEST_F(DownloadFileTest, EachEndLeavesTheDiskAndTheCounterAsExpected) {
  struct Case {
    std::string name;
    std::string mode;
    size_t size;  // the list's size (the served file is kSize bytes unless the mode says)
    std::optional<std::string> error;  // none: success; else the text, "{url}" for the address
    ErrorClass kind;
    OnDisk disk;
  };
  const std::string body = bytes_of(kSize, 7);
  // Failures before any body arrives (status, reset, drop, redirect, declared empty) leave an
  // empty file. A complete body of the wrong length leaves nothing there.
  const std::vector<Case> cases = {
      {"whole file", "ok", kSize, std::nullopt, {}, OnDisk::Whole},
      {"gzip decoded", "gzip", kSize, std::nullopt, {}, OnDisk::Whole},
      {"404 is final", "status:404", kSize,
       "HTTP status client error (404 Not Found) for url ({url})", ErrorClass::Fatal,
       OnDisk::Empty},
      {"503 is retried", "status:503", kSize,
       "HTTP status server error (503 Service Unavailable) for url ({url})", ErrorClass::Retryable,
       OnDisk::Empty},
      {"416 is retried", "status:416", kSize,
       "HTTP status client error (416 Range Not Satisfiable) for url ({url})",
       ErrorClass::Retryable, OnDisk::Empty},
      {"no reason phrase", "status:599", kSize, "HTTP status server error (599) for url ({url})",
       ErrorClass::Retryable, OnDisk::Empty},
      {"declared empty", "cl0", 5, "Server returned empty file for f.bin (expected 5 bytes)",
       ErrorClass::Retryable, OnDisk::Empty},
      {"no length, no body", "short:0", 5,
       "Download size mismatch for f.bin: expected 5 bytes but got 0 bytes", ErrorClass::Retryable,
       OnDisk::Absent},
      {"short body", "short:1000", kSize,
       "Download size mismatch for f.bin: expected 200000 bytes but got 1000 bytes",
       ErrorClass::Retryable, OnDisk::Absent},
      {"dropped with a length", "drop_after:1000", kSize,
       "request or response body error for url ({url})", ErrorClass::Retryable, OnDisk::Empty},
      {"reset", "reset", kSize, "error sending request for url ({url})", ErrorClass::Retryable,
       OnDisk::Empty},
      {"redirect to http", "redirect:http://dl.brightfold.example/f.bin", kSize,
       "URL must use HTTPS, got: http://", ErrorClass::Fatal, OnDisk::Empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_);
    folder_.reset();  // a new folder: a run would open it afresh
    server_.reset();
    services::FileInfo file = serve("f.bin", body);
    file.size = c.size;
    server_.script("f.bin", {c.mode});
    // The counter starts at 10 rather than 0, so a success must read 10 + 200000 = 200010 and a
    // failure must fall back to exactly 10, not just stay positive.
    state::DOWNLOADED_BYTES.store(10);

    services::Downloaded got = fetch(file);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, kSize);
      EXPECT_EQ(state::get_downloaded_bytes(), 10 + kSize);
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = *c.error;
      // Five is the length of "{url}". The placeholder is swapped for the address the server gives
      // for f.bin, because its port differs from run to run.
      if (auto at = want.find("{url}"); at != std::string::npos)
        want.replace(at, 5, server_.url("f.bin"));
      EXPECT_EQ(got.error().text, want);
      EXPECT_EQ(got.error().kind, c.kind);
      // A failed attempt keeps nothing counted: the next one fetches the whole file again.
      EXPECT_EQ(state::get_downloaded_bytes(), 10u);
    }
    // The target is checked after the counter, so a failed case still reports its disk state.
    fs::path target = game_ / "f.bin";
    switch (c.disk) {
      case OnDisk::Absent:
        EXPECT_FALSE(fs::exists(target));
        break;
      case OnDisk::Empty:
        EXPECT_EQ(read_file(target), "");
        break;
      case OnDisk::Whole:
        EXPECT_EQ(read_file(target), body);
        break;
      case OnDisk::Same:
        break;
    }
    // The request carries nothing of its own: no range, no user agent; gzip is welcome.
    std::vector<FaultRequest> seen = server_.requests("f.bin");
    // Every case reaches the server at least once, even the redirect, whose first request is
    // answered with the redirect.
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.front().headers.contains("range"));
    EXPECT_FALSE(seen.front().headers.contains("user-agent"));
    EXPECT_EQ(seen.front().headers["accept-encoding"], "gzip");
  }
}

// The body runs past the list's 200000 bytes, by ten bytes or without end. The attempt is cut,
// nothing remains at the target and nothing is counted.
TEST_F(DownloadFileTest, ABodyLongerThanTheFileIsCutOffAndNotKept) {
  for (std::string mode : {"long:10", "long_endless"}) {
    SCOPED_TRACE(mode);
    services::FileInfo file = serve("big/f.bin", bytes_of(kSize, 3));
    server_.script("big/f.bin", {mode});
    services::Downloaded got = fetch(file);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text.starts_with(
        "Download size mismatch for big/f.bin: expected 200000 bytes but got "))
        << got.error().text;
    // big/ may already exist from the first mode, so only the file itself is checked.
    EXPECT_FALSE(fs::exists(game_ / "big" / "f.bin"));
    EXPECT_EQ(state::get_downloaded_bytes(), 0u);
  }
}

// Linked is a symlink out of the game folder. Each case must be refused as Fatal, and neither the
// outside file nor ok.bin may be touched.
TEST_F(DownloadFileTest, RefusedPathsAndAddressesTouchNothing) {
  fs::create_directory_symlink(outside_, game_ / "Linked");
  write_file(outside_ / "keep.bin", "outside");
  server_.add_file("keep.bin", bytes_of(100, 1));
  struct Case {
    std::string path;
    std::string url;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"../outside/keep.bin", server_.url("keep.bin"), "Path traversal detected"},
      {"Linked/keep.bin", server_.url("keep.bin"), "Path traversal detected"},
      {"/etc/passwd", server_.url("keep.bin"), "Path traversal detected"},
      {"ok.bin", "https://evil.invalid/keep.bin", "URL 'https://evil.invalid/keep.bin' is from "},
      {"ok.bin", "http://dl.brightfold.example/keep.bin", "URL must use HTTPS"},
      // The cut right after the host changes the host, and the changed host is refused.
      {"ok.bin", "https://dl.brightfold.example/files/keep.bin",
       "URL 'https://dl.brightfold.examplekeep.bin' is from untrusted domain"},
      // The path is judged before the address.
      {"../escape.bin", "https://evil.invalid/keep.bin",
       "Path traversal detected: '..' not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.url);
    // The fields are path, hash (64 'a's), size 100, url and existing size 0. The attempt fails
    // before the hash could ever matter.
    services::FileInfo file{c.path, std::string(64, 'a'), 100, c.url, 0};
    services::Downloaded got = fetch(file);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorClass::Fatal) << got.error().text;
    EXPECT_TRUE(got.error().text.starts_with(c.starts_with)) << got.error().text;
    EXPECT_FALSE(fs::exists(game_ / "ok.bin"));
  }
  EXPECT_EQ(read_file(outside_ / "keep.bin"), "outside");
  // The first entry in outside_ is still keep.bin, so the refused fetches did not put anything
  // there first.
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "keep.bin");
}

TEST_F(DownloadFileTest, ALocalFailureNamesTheListPathNotThePlayersFolder) {
  services::FileInfo file = serve("V7Game/f1.bin", bytes_of(100, 1));
  // A folder stands where the file must go, so the write fails with the file system's own text.
  fs::create_directories(game_ / "V7Game" / "f1.bin");
  services::Downloaded got = fetch(file);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "Is a directory");
  // The file system's own failure may pass (the folder can be moved away): it is tried again.
  EXPECT_EQ(got.error().kind, ErrorClass::Retryable);
  // The retrying wrapper prefixes the failure with the list path, giving "V7Game/f1.bin: Is a
  // directory". The folder itself is left in place.
  services::FileOutcome outcome =
      services::download_file_with_retry(file, 0, client_, folder(), {});
  EXPECT_EQ(outcome.bytes.error().text, "V7Game/f1.bin: Is a directory");
  EXPECT_TRUE(fs::is_directory(game_ / "V7Game" / "f1.bin"));
}

TEST_F(DownloadFileTest, ReadingAFileBackStopsWhenAsked) {
  // 8 MiB, so reading the file back is long enough for a stop to matter.
  write_file(game_ / "big.bin", bytes_of(8 * 1024 * 1024, 4));
  std::stop_source stop;
  // The stop is requested before the call, so the hash must fail without reading the whole file.
  stop.request_stop();
  Result<std::string> hash = services::verify_file_hash(folder(), "big.bin", stop.get_token());
  EXPECT_FALSE(hash.has_value());
  EXPECT_TRUE(services::verify_file_hash(folder(), "big.bin", {}).has_value());
}

TEST_F(DownloadFileTest, RetryLaddersFollowTheKindOfFailure) {
  const std::string body = bytes_of(5000, 9);
  // The file's name holds "404": only the status decides, never words of the path or address.
  services::FileInfo file = serve("tex_404.pak", body);
  // Every request gets 503, so the ladder runs to its end.
  server_.set_default("tex_404.pak", "status:503");
  services::FileOutcome outcome =
      services::download_file_with_retry(file, 4, client_, folder(), {});
  // The index passed in (4) comes back unchanged in the outcome, whatever happened.
  EXPECT_EQ(outcome.index, 4u);
  ASSERT_FALSE(outcome.bytes.has_value());
  EXPECT_EQ(outcome.bytes.error().text,
            "tex_404.pak: HTTP status server error (503 Service Unavailable) for url (" +
                server_.url("tex_404.pak") + ")");
  std::vector<FaultRequest> seen = server_.requests("tex_404.pak");
  // Six requests: the first attempt plus five retries.
  ASSERT_EQ(seen.size(), 6u);
  // Waits of 1, 2, 4, 8 and 16 s, here a hundredth of that, each at least that long.
  for (size_t i = 1; i < seen.size(); ++i) {
    // Gap i should be 2^i × 0.005 s. For i=1 that is 0.01 s (1 s at the 0.01 scale); for i=5 it is
    // 0.16 s (16 s scaled). A tenth of slack is allowed.
    double want = 0.005 * static_cast<double>(1 << i);
    EXPECT_GE(seen[i].time - seen[i - 1].time, want * 0.9) << "gap " << i;
  }

  server_.reset();
  // The retryable 500 is followed by a final 404, so only two requests are made and the 404 text
  // is reported.
  server_.script("tex_404.pak", {"status:500", "status:404"});
  outcome = services::download_file_with_retry(file, 0, client_, folder(), {});
  EXPECT_EQ(outcome.bytes.error().text,
            "tex_404.pak: HTTP status client error (404 Not Found) for url (" +
                server_.url("tex_404.pak") + ")");
  EXPECT_EQ(server_.requests("tex_404.pak").size(), 2u);

  server_.reset();
  // Two retryable failures, then success on the third request. The counter ends at the body size
  // alone, because the dropped attempt's bytes were taken back.
  server_.script("tex_404.pak", {"status:503", "drop_after:10", "ok"});
  outcome = services::download_file_with_retry(file, 0, client_, folder(), {});
  ASSERT_TRUE(outcome.bytes.has_value()) << outcome.bytes.error().text;
  EXPECT_EQ(*outcome.bytes, body.size());
  EXPECT_EQ(read_file(game_ / "tex_404.pak"), body);
  EXPECT_EQ(state::get_downloaded_bytes(), body.size());
}

TEST_F(DownloadFileTest, AnUnreachableServerIsGivenUpAfterThreeAttempts) {
  // Connections are routed to a port that refuses them, with the test CA still trusted, so every
  // attempt fails before any answer.
  RefusedPort refused;
  http::set_network_overrides(
      http::NetworkOverrides{connect_to_entries(refused.port()), test_ca().ca_cert.string()});
  services::FileInfo file{"a.bin", std::string(64, 'a'), 10, server_.url("a.bin"), 0};
  services::FileOutcome outcome =
      services::download_file_with_retry(file, 0, client_, folder(), {});
  EXPECT_EQ(outcome.bytes.error().text,
            "a.bin: Server unreachable after 3 attempts: error sending "
            "request for url (" +
                server_.url("a.bin") + ")");
}

TEST_F(DownloadFileTest, AStopEndsABackOffWaitAndAHangingTransfer) {
  // Every wait of the download far longer than any test runs: only the stop can end them.
  services::scale_download_timings(10'000.0);
  services::FileInfo file = serve("slow.bin", bytes_of(1000, 2));
  for (std::string mode : {"status:503", "hang_headers:3600"}) {
    SCOPED_TRACE(mode);
    server_.reset();
    server_.set_default("slow.bin", mode);
    std::stop_source stop;
    // Runs on its own thread so the test can stop it from outside.
    auto outcome = std::async(std::launch::async, [&] {
      return services::download_file_with_retry(file, 0, client_, folder(), stop.get_token());
    });
    // Stopped once the server has the request: the answer (503) leads to the back-off wait;
    // the other request is held with no answer.
    auto give_up = std::chrono::steady_clock::now() + scaled(60s);
    // Polls every 5 ms until the request has been seen, giving up after 60 scaled seconds.
    while (server_.requests("slow.bin").empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(server_.requests("slow.bin").empty());
    stop.request_stop();
    // Within the scaled limit the stop must have ended either the back-off after the 503 or the
    // held transfer.
    ASSERT_EQ(outcome.wait_for(scaled(60s)), std::future_status::ready)
        << "the stop did not end the wait";
    services::FileOutcome ended = outcome.get();
    // A stop is reported as cancelled, with the plain text "cancelled" and no path prefix.
    EXPECT_TRUE(ended.bytes.error().cancelled);
    EXPECT_EQ(ended.bytes.error().text, "cancelled");
  }
}

}  // namespace
}  // namespace kavo::testing
