/*
 * Checks the manifest for a newer launcher and installs it. check_for_update builds a client with
 * the check timeouts, fetches and parses the manifest, and compares versions. download_and_install
 * takes the process-wide update lock, downloads beside the executable, verifies the file and hands
 * it to the platform's replace-and-restart. check_with_dialog chains the two, with a question to
 * the user in between.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "http/client.h"
#include "http/policy.h"
#include "kavo/service_profile.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "update/update_lock.h"
#include "update/version.h"

namespace kavo::update {
namespace {

constexpr std::string_view kManifestPath = "/gameserver/latest.json";
constexpr std::string_view kQuestionTitle = "Update available";
// Release notes come from the server; the dialog shows the start of them.
constexpr size_t kMaxNotesBytes = 2000;

}  // namespace

std::string manifest_url() {
  return fmt::format("https://{}{}", profile::kWebHost, kManifestPath);
}

Result<std::optional<AvailableUpdate>> check_for_update(std::string_view current,
                                                        const Limits& limits) {
  // The running version is parsed before any network call, so an unusable one fails without
  // contacting the host.
  auto running = parse_version(current);
  if (!running) return fail("the running version is unusable: " + running.error());

  http::ClientSettings settings;
  settings.total_timeout = limits.check_timeout;
  settings.connect_timeout = limits.check_connect_timeout;
  auto client = http::build_client(std::move(settings));
  if (!client) return fail(std::move(client.error()));
  auto text = download_text(*client, manifest_url(), limits.max_manifest_bytes);
  if (!text) return fail("the update manifest could not be fetched: " + text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail("the update manifest is unusable: " + manifest.error());

  auto listed = parse_version(manifest->release.version);
  if (!listed) {
    log::error(kLogTarget, "The update manifest lists an unusable version: {}", listed.error());
    return std::nullopt;
  }
  // Same or older listed versions end here, before the package is looked at. A manifest without
  // this platform's entry is therefore a failure only when it offers something newer.
  if (*listed <= *running) return std::nullopt;
  if (!manifest->package)
    return fail(fmt::format("the update manifest lists version {} but no package for {}",
                            manifest->release.version, kPlatformKey));
  log::info(kLogTarget, "Launcher update {} is available", manifest->release.version);
  return AvailableUpdate{std::move(manifest->release), std::move(*manifest->package)};
}

Status download_and_install(const AvailableUpdate& update, std::string_view current,
                            const Limits& limits) {
  // guard lives until the function returns, so the lock is also released on every failure path.
  auto guard = try_begin_update();
  if (!guard) return fail(std::move(guard.error()));

  auto exe = platform::executable_path();
  if (!exe) return fail(std::move(exe.error()));
  if (!exe->has_parent_path()) return fail("exe dir not found");
  // Beside the executable, so the final rename stays on one file system.
  std::filesystem::path download = *exe;
  // For example, /opt/kavo/launcher downloads to /opt/kavo/launcher.update.
  download += ".update";

  auto client = http::build_client_for(http::ClientUse::LauncherDownload);
  if (!client) return fail(std::move(client.error()));
  log::info(kLogTarget, "Downloading launcher update {}", update.release.version);
  if (auto saved =
          download_to_file(*client, update.package.url, download, limits.max_package_bytes);
      !saved)
    return saved;
  // The label check compares the signed trusted comment with the running version, this platform
  // and the version the manifest listed. A validly signed but different build is refused.
  const BuildExpectation expected{
      .running = current, .platform = kPlatformKey, .listed = update.release.version};
  if (auto verified = verify_package(download, update.package.signature, expected, limits);
      !verified)
    return verified;

  log::info(kLogTarget, "Installing launcher update {}", update.release.version);
  Status installed = platform::replace_executable_and_restart(download, *exe);
  // Only a failure comes back. Before the rename the download is still here: remove it.
  std::error_code ignored;
  std::filesystem::remove(download, ignored);
  return installed;
}

std::string update_question(const Release& release, std::string_view current) {
  std::string text = fmt::format(
      "{} {} is available (you have {}).\n\nInstall it now? The launcher restarts as the new "
      "version.",
      pages::kAppName, release.version, current);
  if (!release.notes.empty()) {
    std::string_view notes = release.notes;
    bool shortened = notes.size() > kMaxNotesBytes;
    // Notes of 2500 bytes keep the first 2000 and gain "…"; notes of 2000 bytes or fewer are shown
    // whole.
    if (shortened) notes = notes.substr(0, kMaxNotesBytes);
    // A cut through a character is repaired rather than shown broken.
    text += "\n\nRelease notes:\n" + text::utf8_lossy(notes) + (shortened ? "…" : "");
  }
  return text;
}

Result<Json> check_with_dialog(const Asker& ask, std::string_view current, const Limits& limits) {
  auto update = check_for_update(current, limits);
  if (!update) return fail(std::move(update.error()));
  // A null Json tells the page that no newer version is listed.
  if (!*update) return Json(nullptr);

  Json answer = Json::object();
  answer["version"] = (*update)->release.version;
  answer["currentVersion"] = std::string(current);
  // An empty Asker counts as a decline, so the answer still reports the version found.
  if (!ask || !ask(kQuestionTitle, update_question((*update)->release, current))) {
    log::info(kLogTarget, "Launcher update {} declined", (*update)->release.version);
    return answer;
  }
  if (auto installed = download_and_install(**update, current, limits); !installed)
    return fail(std::move(installed.error()));
  return answer;
}

}  // namespace kavo::update
