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

TEST(DownloadRules, FailureWordsSortIntoClasses) {
  struct Case {
    std::string text;
    ErrorClass want;
  };
  const std::vector<Case> cases = {
      {"cancelled", ErrorClass::Cancelled},
      {"Cancelled", ErrorClass::Cancelled},
      {"Download cancelled by user", ErrorClass::Cancelled},
      {"404 Not Found", ErrorClass::Fatal},
      {"416 Range Not Satisfiable", ErrorClass::Retryable},
      {"408 Request Timeout", ErrorClass::Retryable},
      {"401 Unauthorized", ErrorClass::Fatal},
      {"403 Forbidden", ErrorClass::Fatal},
      {"503 Service Unavailable", ErrorClass::Retryable},
      {"429 Too Many Requests", ErrorClass::Retryable},
      {"599 <unknown status code>", ErrorClass::Retryable},
      {"connection refused", ErrorClass::Unreachable},
      {"connection refused temporarily", ErrorClass::Retryable},
      {"host not found", ErrorClass::Unreachable},
      {"not found, says the host", ErrorClass::Retryable},
      {"item not found", ErrorClass::Fatal},
      {"DNS lookup failed", ErrorClass::Unreachable},
      {"No space left on device", ErrorClass::Retryable},
      {"something else entirely", ErrorClass::Retryable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_failure_text(c.text), c.want);
  }
}

TEST(DownloadRules, BackOffDoublesFromOneSecondAndIsCapped) {
  RetryPolicy policy;
  std::vector<uint64_t> waits;
  for (uint8_t retry = 1; retry <= 5; ++retry) waits.push_back(retry_delay_ms(policy, retry));
  EXPECT_EQ(waits, (std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(retry_delay_ms(policy, 6), 30000u);
  EXPECT_EQ(retry_delay_ms(policy, 63), 30000u);  // the product overflows
  EXPECT_EQ(retry_delay_ms(policy, 200), 30000u);
  EXPECT_EQ(format_download_error({3, "error sending request"}),
            "Server unreachable after 3 attempts: error sending request");
}

TEST(DownloadRules, OnlyTheFirstFilesSegmentIsCutOut) {
  struct Case {
    std::string url;
    std::string want;
  };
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
  Json early = download_progress_payload(input, 1500, 900ms, "Data/a.pak");
  EXPECT_EQ(early.dump(),
            R"({"file_name":"Data/a.pak","progress":15.0,"speed":0.0,"downloaded_bytes":1500,)"
            R"("total_bytes":10000,"base_downloaded":1000,"total_files":3,)"
            R"("elapsed_time":0.9,"current_file_index":0})");
  input.base = 0;
  input.total = 3'000'000;
  Json later = download_progress_payload(input, 1'500'000, 2900ms, "");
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
  std::vector<std::string> texts = format_failed_files(entries, 5);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.front(), "f1: e");
  EXPECT_EQ(texts.back(), "f5: e");
}

}  // namespace
}  // namespace kavo::services
