#pragma once

// The launcher's own log targets, by module. The process logger writes none of them (only the
// maker library's), but they are issued under these names.

#include <string_view>

namespace kavo::log::targets {

inline constexpr std::string_view kLauncher = "kavo_velmor_quellmoor_launcher";
inline constexpr std::string_view kAuth = "kavo_velmor_quellmoor_launcher::commands::auth";
inline constexpr std::string_view kConfig = "kavo_velmor_quellmoor_launcher::commands::config";
inline constexpr std::string_view kDownload = "kavo_velmor_quellmoor_launcher::commands::download";
inline constexpr std::string_view kGame = "kavo_velmor_quellmoor_launcher::commands::game";
inline constexpr std::string_view kFileCheck = "kavo_velmor_quellmoor_launcher::commands::hash";
inline constexpr std::string_view kHttp = "kavo_velmor_quellmoor_launcher::http";
inline constexpr std::string_view kPages = "kavo_velmor_quellmoor_launcher::shell";
inline constexpr std::string_view kUpdate = "kavo_velmor_quellmoor_launcher::update";
inline constexpr std::string_view kWindow = "kavo_velmor_quellmoor_launcher::window";

}  // namespace kavo::log::targets
