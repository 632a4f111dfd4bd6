#pragma once
// Where per-user application data lives. Implemented per platform.
#include <filesystem>
#include <optional>

namespace orvane::platform {

// The user's roaming application-data folder: the RoamingAppData known
// folder on Windows, $XDG_CONFIG_HOME (when absolute) or ~/.config elsewhere.
// None when it cannot be resolved.
std::optional<std::filesystem::path> roaming_app_data_dir();

} // namespace orvane::platform
