#include "services/download/download_errors.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"

namespace kavo::services {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words)
    if (contains(text, word)) return true;
  return false;
}

constexpr std::array<std::string_view, 9> kUnreachableWords = {"dns",
                                                               "no route",
                                                               "network unreachable",
                                                               "host unreachable",
                                                               "name resolution",
                                                               "host not found",
                                                               "route not found",
                                                               "interface not found",
                                                               "address not found"};
constexpr std::array<std::string_view, 4> kRetryFirstWords = {"408", "request timeout", "416",
                                                              "range not satisfiable"};
constexpr std::array<std::string_view, 7> kFatalWords = {
    "401", "unauthorized", "403", "forbidden", "invalid url", "invalid request", "invalid path"};

}  // namespace

ErrorClass classify_failure_text(std::string_view text) {
  if (text == "cancelled") return ErrorClass::Cancelled;
  const std::string lower = text::to_lower(text);
  if (lower == "cancelled" || contains(lower, "cancelled by user")) return ErrorClass::Cancelled;
  if (contains_any(lower, kUnreachableWords)) return ErrorClass::Unreachable;
  if (contains(lower, "connection refused") && !contains(lower, "temporarily"))
    return ErrorClass::Unreachable;
  if (contains_any(lower, kRetryFirstWords)) return ErrorClass::Retryable;
  if (contains(lower, "404")) return ErrorClass::Fatal;
  if (contains(lower, "not found") && !contains(lower, "host") && !contains(lower, "route"))
    return ErrorClass::Fatal;
  if (contains_any(lower, kFatalWords)) return ErrorClass::Fatal;
  // Everything else (timeouts, resets, 5xx, 429, short bodies, ...) is worth another attempt.
  return ErrorClass::Retryable;
}

std::string format_download_error(const ServerUnreachable& error) {
  return fmt::format("Server unreachable after {} attempts: {}", error.attempts, error.text);
}

}  // namespace kavo::services
