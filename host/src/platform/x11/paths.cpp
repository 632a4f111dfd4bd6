#include "platform/paths.h"

#include <cstdlib>

namespace orvane::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

} // namespace orvane::platform
