#pragma once

// The application's identity as the page and the updater see it.

#include <string_view>

#include "kavo/app_version.h"

namespace kavo::pages {

// Also the window title.
inline constexpr std::string_view kAppName = "KAVO-Velmor-Quellmoor-Launcher";
// The project version of the build; the updater compares the manifest's version with it.
inline constexpr std::string_view kAppVersion = kavo::kProjectVersion;
// Names the launcher's own data folders ($XDG_DATA_HOME/brightfold-quellmoor).
inline constexpr std::string_view kAppIdentifier = "brightfold-quellmoor";

}  // namespace kavo::pages
