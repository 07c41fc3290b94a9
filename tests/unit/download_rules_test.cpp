// The download's pure rules: how failures are sorted, the back-off ladder, the address
// rewrite, the progress payload and the failed-files report.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "services/download/download_errors.h"
#include "services/download/download_file.h"
#include "services/download/download_monitor.h"
#include "services/download/download_retry.h"
#include "services/download/download_run.h"

namespace kavo::services {
namespace {

using namespace std::chrono_literals;

// Among the listed codes only 401, 403 and 404 must come back fatal. Every other one is expected
// to be retryable, including the client errors 400, 408, 410, 416 and 429 and the 5xx range up to
// 599.
TEST(DownloadRules, FailureStatusesSortIntoClasses) {
  struct Case {
    uint16_t status;
    ErrorClass want;
  };
  const std::vector<Case> cases = {
      {404, ErrorClass::Fatal},     {401, ErrorClass::Fatal},     {403, ErrorClass::Fatal},
      {416, ErrorClass::Retryable}, {408, ErrorClass::Retryable}, {400, ErrorClass::Retryable},
      {410, ErrorClass::Retryable}, {429, ErrorClass::Retryable}, {500, ErrorClass::Retryable},
      {503, ErrorClass::Retryable}, {511, ErrorClass::Retryable}, {599, ErrorClass::Retryable},
  };
  for (const Case& c : cases) {
    // The trace tags any failure with its status, because EXPECT_EQ lets the loop run on through
    // every case.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classify_status(c.status), c.want);
  }
}

TEST(DownloadRules, BackOffDoublesFromOneSecondAndIsCapped) {
  RetryPolicy policy;
  std::vector<uint64_t> waits;
  // With the default policy, the wait for retry n is 1000 ms doubled n-1 times: retry 5 gives 1000
  // × 16 = 16000. Retry 6 would give 32000, which is past the 30000 cap.
  for (uint8_t retry = 1; retry <= 5; ++retry) waits.push_back(retry_delay_ms(policy, retry));
  EXPECT_EQ(waits, (std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(retry_delay_ms(policy, 6), 30000u);
  EXPECT_EQ(retry_delay_ms(policy, 63), 30000u);  // the product overflows
  // Retry 200 lies far beyond 64 bits of doubling, so the cap must hold without the value
  // wrapping.
  EXPECT_EQ(retry_delay_ms(policy, 200), 30000u);
  // The error text joins the attempt count and the underlying message.
  EXPECT_EQ(format_download_error({3, "error sending request"}),
            "Server unreachable after 3 attempts: error sending request");
}

TEST(DownloadRules, OnlyTheFirstFilesSegmentIsCutOut) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The whole "/files/" goes, with both its slashes, so "base/files/Data" becomes "baseData". In
  // the doubled case the cut starts at the slash after the host. The "Files" case shows the match
  // is case-sensitive.
  const std::vector<Case> cases = {
      {"https://h.example/base/files/Data/a.pak", "https://h.example/baseData/a.pak"},
      {"https://h.example/files/files/a", "https://h.examplefiles/a"},
      {"https://h.example/x/files/y/files/z", "https://h.example/xy/files/z"},
      {"https://h.example/Files/a", "https://h.example/Files/a"},
      {"https://h.example/a", "https://h.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(rewrite_download_url(c.url), c.want);
  }
}

TEST(DownloadRules, ProgressPayloadUsesWholeSecondsForTheSpeed) {
  MonitorInput input{{}, 1000, 1, 10'000, 3};
  // Progress is 1500 of 10000, which is 15.0 percent. 900 ms is 0 whole seconds, so the speed is
  // 0.0 instead of a division by zero, while elapsed_time keeps the fraction, 0.9.
  Json early = download_progress_payload(input, 1500, 900ms, "Data/a.pak");
  EXPECT_EQ(early.dump(),
            R"({"file_name":"Data/a.pak","progress":15.0,"speed":0.0,"downloaded_bytes":1500,)"
            R"("total_bytes":10000,"base_downloaded":1000,"total_files":3,)"
            R"("elapsed_time":0.9,"current_file_index":0})");
  input.base = 0;
  input.total = 3'000'000;
  Json later = download_progress_payload(input, 1'500'000, 2900ms, "");
  // 1500000 bytes above a base of 0, over 2 whole seconds (2900 ms rounded down), give 750000.
  EXPECT_EQ(later["speed"].get<double>(), 750000.0);
  // Below the base the speed is 0, and a total of 0 gives no progress rather than a division.
  input.base = 5;
  input.total = 0;
  Json empty = download_progress_payload(input, 0, 3s, "");
  EXPECT_EQ(empty["speed"].get<double>(), 0.0);
  EXPECT_EQ(empty["progress"].get<double>(), 0.0);
}

TEST(DownloadRules, FailedFilesAreListedUpToTheLimit) {
  std::vector<FailedDownload> entries;
  for (int i = 1; i <= 6; ++i) entries.push_back({"f" + std::to_string(i), "e"});
  // Six entries with a limit of 5 keep the first five in order, each written as "name: error".
  std::vector<std::string> texts = format_failed_files(entries, 5);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.front(), "f1: e");
  EXPECT_EQ(texts.back(), "f5: e");
}

}  // namespace
}  // namespace kavo::services
