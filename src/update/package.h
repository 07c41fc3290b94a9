#pragma once

// The steps both updaters share: stream a launcher build to a file beside the executable, and
// check its signature before anything is put in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log_targets.h"
#include "core/result.h"
#include "http/client.h"
#include "update/build_label.h"

namespace kavo::update {

// Log target of the updaters' lines (the application's own, so never written to the log file).
inline constexpr std::string_view kLogTarget = log::targets::kUpdate;

struct Limits {
  // The manifest check keeps the window hidden while it runs, so it is bounded in all.
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds check_connect_timeout = std::chrono::seconds(10);
  uint64_t max_manifest_bytes = 1024 * 1024;
  // A launcher build is some megabytes; anything near this is not one.
  uint64_t max_package_bytes = 512ull * 1024 * 1024;
  uint64_t max_signature_bytes = 16 * 1024;
};

// "Server returned status: 404 Not Found"
std::string status_failure(uint16_t status);

// GETs `url` into a new file at `path` (an old file there is replaced), streaming to disk. A
// status outside 200-299 fails with status_failure and writes nothing; a body beyond
// `max_bytes` or any transfer or write failure removes what was written.
Status download_to_file(const http::Client& client, const std::string& url,
                        const std::filesystem::path& path, uint64_t max_bytes);

// GETs `url` into memory: a 2xx answer of at most `max_bytes`.
Result<std::string> download_text(const http::Client& client, const std::string& url,
                                  uint64_t max_bytes);

// Checks `file` against the minisign signature text with the trusted updater key, and the
// build label of its trusted comment against what this install expects (build_label.h). A file
// that fails is deleted. The failure text starts with kAuthenticityFailure.
inline constexpr std::string_view kAuthenticityFailure =
    "The launcher update failed its authenticity check: ";
Status verify_package(const std::filesystem::path& file, std::string_view signature_text,
                      const BuildExpectation& expected, const Limits& limits);

}  // namespace kavo::update
