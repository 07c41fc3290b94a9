#include "update/launcher_download.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "http/policy.h"
#include "http/trusted_host.h"
#include "pages/app_info.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "update/manifest.h"
#include "update/update_lock.h"

namespace kavo::update {
namespace {

constexpr std::string_view kSignatureSuffix = ".minisig";

// The signature address is the download address with ".minisig" appended. Appending to an
// address without a path changes its host ("https://host" + ".minisig"), so it is checked by
// the same rule before anything is fetched.
Result<std::string> fetch_signature(const http::Client& client, std::string_view download_url,
                                    const Limits& limits) {
  std::string url = std::string(download_url) + std::string(kSignatureSuffix);
  if (auto trusted = http::validate_url(url); !trusted)
    return fail("the signature address is refused: " + trusted.error());
  auto text = download_text(client, url, limits.max_signature_bytes);
  if (!text) return fail("the signature could not be fetched: " + text.error());
  return text;
}

}  // namespace

bool contains_shell_metacharacters(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    return std::ranges::find(SHELL_METACHARACTERS, c) != SHELL_METACHARACTERS.end();
  });
}

Status download_and_replace_launcher(std::string_view download_url, const Limits& limits) {
  if (auto trusted = http::validate_url(download_url); !trusted) return trusted;
  auto guard = try_begin_update();
  if (!guard) return fail(std::move(guard.error()));

  auto exe = platform::executable_path();
  if (!exe) return fail(std::move(exe.error()));
  if (!exe->has_parent_path()) return fail("exe dir not found");
  const std::filesystem::path update_file = exe->parent_path() / kUpdateFileName;

  auto client = http::build_client_for(http::ClientUse::LauncherDownload);
  if (!client) return fail(std::move(client.error()));
  const std::string url(download_url);
  log::info(kLogTarget, "Downloading launcher update");
  if (auto saved = download_to_file(*client, url, update_file, limits.max_package_bytes); !saved)
    return saved;

  auto signature = fetch_signature(*client, download_url, limits);
  if (!signature) {
    std::error_code ignored;
    std::filesystem::remove(update_file, ignored);
    log::error(kLogTarget, "Launcher update refused: {}", signature.error());
    return fail(std::string(kAuthenticityFailure) + signature.error());
  }
  // No manifest names a version here: the build must have been signed for this platform and as
  // a version newer than the running one.
  const BuildExpectation expected{.running = pages::kAppVersion, .platform = kPlatformKey};
  if (auto verified = verify_package(update_file, *signature, expected, limits); !verified)
    return verified;

  // Nothing here goes through a shell any more, but the rule stands: an install under such a
  // folder is refused, and the verified file is left for the user.
  if (contains_shell_metacharacters(text::utf8_lossy(update_file.string())) ||
      contains_shell_metacharacters(text::utf8_lossy(exe->string())))
    return fail(std::string(kUnsafePath));

  log::info(kLogTarget, "Installing launcher update");
  return platform::replace_executable_and_restart(update_file, *exe);
}

}  // namespace kavo::update
