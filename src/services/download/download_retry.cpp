/*
 * Repeats download_file for one list entry until it succeeds or an attempt's failure class ends
 * the task. Retryable and Unreachable failures share one retry counter and wait with exponential
 * back-off from retry_delay_ms. Fatal failures and exhausted retries answer the path-prefixed
 * text. A cancelled attempt, or a stop during a wait, answers the shared cancelled outcome.
 */
#include "services/download/download_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/log.h"
#include "services/download/download_file.h"
#include "services/download/download_timings.h"

namespace kavo::services {
namespace {

constexpr std::string_view kTarget = kDownloadLogTarget;

}  // namespace

uint64_t retry_delay_ms(const RetryPolicy& policy, uint8_t retry) {
  // Shifting a 64-bit value by 64 or more is undefined, so those retries take the maximum
  // directly.
  if (retry >= 64) return policy.max_delay_ms;
  uint64_t factor = uint64_t{1} << retry;
  // Example: base 500 and retry 3 give 4000 ms; retry 6 gives 32000, which is capped at 30000.
  if (policy.base_delay_ms > std::numeric_limits<uint64_t>::max() / factor)
    return policy.max_delay_ms;
  return std::min(policy.base_delay_ms * factor, policy.max_delay_ms);
}

FileOutcome download_file_with_retry(const FileInfo& file, size_t index, const http::Client& client,
                                     const GameFolder& game_folder, std::stop_token stop) {
  const DownloadTimings& timings = download_timings();
  const RetryPolicy policy{.max_retries = kDownloadLimits.max_retries,
                           .base_delay_ms = static_cast<uint64_t>(timings.retry_base.count()),
                           .max_delay_ms = static_cast<uint64_t>(timings.retry_cap.count())};
  uint8_t retry_count = 0;
  auto final_text = [&](std::string_view text) {
    return FileOutcome{
        index, std::unexpected(FileFailure{.text = fmt::format("{}: {}", file.path, text)})};
  };
  const FileOutcome cancelled{index,
                              std::unexpected(FileFailure{.cancelled = true, .text = "cancelled"})};

  while (true) {
    FileInfo copy = file;
    Downloaded done = download_file(copy, client, game_folder, stop);
    if (done) return FileOutcome{index, *done};
    DownloadFailure& failure = done.error();
    switch (failure.kind) {
      case ErrorClass::Cancelled:
        return cancelled;
      case ErrorClass::Fatal:
        return final_text(failure.text);
      case ErrorClass::Retryable:
        ++retry_count;
        // With max_retries 3, failures 1 to 3 are retried and the fourth ends the task, so at most
        // four attempts are made.
        if (retry_count > policy.max_retries) return final_text(failure.text);
        break;
      case ErrorClass::Unreachable:
        // Checked before the increment: retry_count + 1 is the number of attempts made so far,
        // earlier Retryable ones included.
        if (retry_count + 1 >= kDownloadLimits.unreachable_attempts) {
          return final_text(format_download_error(
              ServerUnreachable{static_cast<uint8_t>(retry_count + 1), failure.text}));
        }
        ++retry_count;
        break;
    }
    // The wait uses the already incremented count, so the first wait is base × 2 (1000 ms with
    // base 500).
    uint64_t wait = retry_delay_ms(policy, retry_count);
    log::warn(kTarget, "Retrying {} in {} ms (retry {}/{}): {}", file.path, wait, retry_count,
              policy.max_retries, failure.text);
    if (!wait_unless_stopped(std::chrono::milliseconds(wait), stop)) return cancelled;
  }
}

}  // namespace kavo::services
