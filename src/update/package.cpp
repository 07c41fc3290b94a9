/*
 * Fetches launcher builds and small texts over HTTP, and checks builds before use. Both download
 * functions hand http::send a BodySink: on_head decides from the status and length whether to take
 * the body, and on_data takes each chunk. A reason set in on_head is reported after send returns.
 * verify_package wraps check_package, which gets the trusted key, verifies the signature, then
 * checks the build label of the trusted comment.
 */
#include "update/package.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "http/client.h"
#include "http/errors.h"
#include "update/minisign.h"
#include "update/signing_key.h"

namespace kavo::update {
namespace {

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Status check_package(const std::filesystem::path& file, std::string_view signature_text,
                     const BuildExpectation& expected, const Limits& limits) {
  auto key = trusted_update_key();
  if (!key) return fail(std::move(key.error()));
  // verify_file reads the file under the package limit, so an oversized build on disk fails rather
  // than being read whole.
  auto trusted_comment = verify_file(file, signature_text, *key, limits.max_package_bytes);
  if (!trusted_comment) return fail(std::move(trusted_comment.error()));
  auto label = parse_build_label(*trusted_comment);
  if (!label) return fail(std::move(label.error()));
  return check_build_label(*label, expected);
}

}  // namespace

std::string status_failure(uint16_t status) {
  return "Server returned status: " + http::status_display(status);
}

Status download_to_file(const http::Client& client, const std::string& url,
                        const std::filesystem::path& path, uint64_t max_bytes) {
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<std::string> refused;  // why the transfer was ended from here
  uint64_t written = 0;

  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    if (!http::is_success(head.status)) {
      refused = status_failure(head.status);
      return false;
    }
    // A declared length over the limit is refused before any file is made. A body without a
    // declared length is still bounded by on_data.
    if (head.content_length && *head.content_length > max_bytes) {
      refused = fmt::format("the launcher update is larger than {} bytes", max_bytes);
      return false;
    }
    // The file is made only once the answer is known to be good: a failed request writes
    // nothing. Removing first and creating exclusively means a link planted at the path is
    // replaced, never written through.
    remove_quietly(path);
    file.reset(std::fopen(path.c_str(), "wbxe"));
    if (!file) {
      refused = system_text(errno);
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    written += chunk.size();
    // written counts chunks as they arrive. With max_bytes 100, a 60-byte chunk after a 50-byte
    // one fails before its bytes are written.
    if (written > max_bytes)
      return fail(fmt::format("the launcher update is larger than {} bytes", max_bytes));
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
      return fail(system_text(errno));
    return {};
  };

  auto head = http::send(client, http::Request{.method = "GET", .url = url}, sink);
  Status outcome;
  if (!head)
    outcome = fail(std::move(head.error()));
  else if (refused)
    outcome = fail(std::move(*refused));
  if (file) {
    std::FILE* raw = file.release();
    // errno is saved right after fflush because fclose may change it. The fclose error replaces it
    // only when the flush had succeeded, so the first failure is the one reported.
    bool flushed = std::fflush(raw) == 0;
    int error = errno;
    if (std::fclose(raw) != 0 && flushed) {
      flushed = false;
      error = errno;
    }
    if (outcome && !flushed) outcome = fail(system_text(error));
    // Any failure after the file was made, including one from the transfer, removes the partial
    // file. A request refused by its status never reached the removal in on_head, so an older file
    // at the path is left in place.
    if (!outcome) remove_quietly(path);
  }
  return outcome;
}

Result<std::string> download_text(const http::Client& client, const std::string& url,
                                  uint64_t max_bytes) {
  std::string body;
  std::optional<std::string> refused;
  http::BodySink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    if (!http::is_success(head.status)) {
      refused = status_failure(head.status);
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    // The size is checked before appending, so body never grows past max_bytes.
    if (body.size() + chunk.size() > max_bytes)
      return fail(fmt::format("the answer is larger than {} bytes", max_bytes));
    body.append(chunk);
    return {};
  };
  auto head = http::send(client, http::Request{.method = "GET", .url = url}, sink);
  if (!head) return fail(std::move(head.error()));
  if (refused) return fail(std::move(*refused));
  return body;
}

Status verify_package(const std::filesystem::path& file, std::string_view signature_text,
                      const BuildExpectation& expected, const Limits& limits) {
  // Any failing step, from loading the key to the label check, comes back here, and the file is
  // then removed.
  Status verified = check_package(file, signature_text, expected, limits);
  if (verified) return {};
  // Never leave an unverified build where a later step, or a person, might start it.
  remove_quietly(file);
  log::error(kLogTarget, "Launcher update refused: {}", verified.error());
  return fail(std::string(kAuthenticityFailure) + verified.error());
}

}  // namespace kavo::update
