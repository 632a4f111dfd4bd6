#pragma once
// Replacing the program's file by a verified update. The new file is written
// beside the old one and renamed over it, so the path always holds a whole
// program; the old file stays as "<name>.old" until the new program has
// started, and comes back if it does not.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orvane::update {

[[nodiscard]] std::filesystem::path backup_path(const std::filesystem::path& target);

// Nothing on success, else why it failed (the target is then unchanged).
[[nodiscard]] std::optional<std::string> install_file(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> data);
// Puts the old program back (after the new one failed to start).
[[nodiscard]] std::optional<std::string> restore_backup(const std::filesystem::path& target);
// Forgets the old program (after the new one started).
void discard_backup(const std::filesystem::path& target);

} // namespace orvane::update
