#pragma once
// Where per-user application data lives. Implemented per platform.
#include "result.h"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// The user's roaming application-data folder: the RoamingAppData known
// folder on Windows, $XDG_CONFIG_HOME (when absolute) or ~/.config elsewhere.
// None when it cannot be resolved.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Replaces `path` with `contents` so that a reader, or the file after a crash
// or a power cut, holds the old contents or the new, never a part: written to
// a temporary file beside it, flushed to disk, then renamed over it. Nothing on
// success, else the system's reason (the old file is then untouched).
Error write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// The same for a file that holds a secret: readable by this user only from
// the moment it exists (POSIX: mode 0600; the temporary file is `path` + ".tmp").
Error write_private_file_atomically(const std::filesystem::path& path, std::string_view contents);

} // namespace orvane::platform
