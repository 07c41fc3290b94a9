#pragma once

// The launcher's own updater: it reads the update manifest at the web host, and when a newer
// version is listed for this platform downloads its package beside the executable, checks the
// minisign signature with the service profile's key, and restarts as the new build.
//
// Two callers use it: the silent start-up update (check, then download_and_install) and the
// dialog updater (check_with_dialog), which asks the user first. Only one of them (or
// update_launcher) downloads and installs at a time; the other is refused with
// "Update already in progress". Everything here blocks: call it from the blocking pool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pages/app_info.h"
#include "update/manifest.h"
#include "update/package.h"

namespace kavo::update {

// The manifest's address: the web host's "/gameserver/latest.json".
std::string manifest_url();

struct AvailableUpdate {
  Release release;
  Package package;
};

// Fetches the manifest (limits.check_timeout in all) and answers this platform's package when it
// lists a version newer than `current`. None when it lists the same or an older version, or a
// version that cannot be ordered (logged as an error: such a build is never offered). Fails when
// the manifest cannot be fetched or read, or lists a newer version with no package for this
// platform.
Result<std::optional<AvailableUpdate>> check_for_update(
    std::string_view current = pages::kAppVersion, const Limits& limits = {});

// Downloads the package to a temporary file beside the executable, verifies its signature and
// that it was signed as the listed version for this platform (newer than `current`), and
// installs it: returns only on failure, with the running build untouched and no download left
// behind.
Status download_and_install(const AvailableUpdate& update,
                            std::string_view current = pages::kAppVersion,
                            const Limits& limits = {});

// Asks the user a yes/no question; true only for a clear yes.
using Asker = std::function<bool(std::string_view title, std::string_view text)>;

// The dialog updater, at start and on the page's update check: check; when a newer version is
// listed, ask; on yes, download and install (success never returns). Answers what the page's
// check expects: null when no newer version is listed, else {"version", "currentVersion"}
// (also after the user declined). A failed check or install is a failure.
Result<Json> check_with_dialog(const Asker& ask, std::string_view current = pages::kAppVersion,
                               const Limits& limits = {});

// The question the dialog updater asks (the notes shortened and made valid text).
std::string update_question(const Release& release, std::string_view current);

}  // namespace kavo::update
