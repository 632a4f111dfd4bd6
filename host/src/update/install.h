#pragma once
// Installing a verified update. Linux: replacing the program's file (its swap is in
// platform/x11/install_file.cpp; platform/windows/ says the installer does it). The new file is written
// beside the old one and renamed over it, so the path always holds a whole
// program; the old file stays as "<name>.old" until the new program has
// started, and comes back if it does not.
#include "result.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::update {

[[nodiscard]] std::filesystem::path backup_path(const std::filesystem::path& target);

// Nothing on success, else why it failed (the target is then unchanged).
[[nodiscard]] Error install_file(const std::filesystem::path& target, std::span<const std::uint8_t> data);
// Puts the old program back (after the new one failed to start).
[[nodiscard]] Error restore_backup(const std::filesystem::path& target);
// Forgets the old program (after the new one started).
void discard_backup(const std::filesystem::path& target);

// Windows: the package is an MSI run by msiexec. It is saved under this name
// in a fresh folder of the host's own (never under a name from the address),
// and removed once the installer has ended.
inline constexpr std::string_view installer_file_name = "orvane-radio-update.msi";

// msiexec's arguments for an install mode ("passive", "basicUi", "quiet";
// anything else counts as "passive"). The system restarts only if the user says so.
[[nodiscard]] std::vector<std::string> installer_arguments(std::string_view install_mode, const std::string& file);

// How an installer run ended, from its exit code (msiexec's codes).
enum class InstallerOutcome {
    Installed,      // 0
    RestartPending, // 3010: installed; a restart of the system completes it
    Restarting,     // 1641: installed; the installer started a restart of the system
    Cancelled,      // 1602: the user cancelled
    Failed,         // any other code, or the installer did not exit by itself
};
struct InstallerVerdict {
    InstallerOutcome outcome;
    // One line for standard error (success) or the reply's error text (failure).
    std::string message;
    [[nodiscard]] bool installed() const {
        return outcome == InstallerOutcome::Installed || outcome == InstallerOutcome::RestartPending ||
               outcome == InstallerOutcome::Restarting;
    }
};
// `exited` is false when the installer crashed or was killed.
[[nodiscard]] InstallerVerdict read_installer_exit(bool exited, int exit_code, std::string_view version);

} // namespace orvane::update
