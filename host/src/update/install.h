#pragma once
// How a verified update gets installed: which way suits this copy of the
// program, the installer's command and what its exit codes mean (Windows),
// and the versions that failed here before. The file swap itself is
// platform/program_file.h; the installer's waiter is update/waiter.h.
#include "result.h"
#include "platform/program_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::update {

enum class UpdatePath {
    Installer,      // Windows: the MSI, run once the radio has quit
    ReplaceFile,    // a per-user install: the program replaces its own file
    PackageManager, // installed by a package: say so, and how to update, never touch the file
    NotReplaceable, // in a system folder, or someone else's: say so, never touch the file
};

[[nodiscard]] UpdatePath choose_update_path(const platform::ProgramInstall& install);

// The line that tells the user of a copy that does not update itself that
// `version` exists and how to get it ("" for the paths that install it).
[[nodiscard]] std::string update_notice(UpdatePath path, std::string_view version, std::string_view package);

// Windows: the package is an MSI run by msiexec. It is saved under this name
// in a fresh folder of the host's own (never under a name from the address).
inline constexpr std::string_view installer_file_name = "orvane-radio-update.msi";
// The small program that runs it once the radio has quit, shipped beside the
// radio and run from a copy in that folder (the installer replaces the original).
inline constexpr std::string_view waiter_file_name = "orvane-radio-update.exe";

// msiexec's arguments for an install mode ("passive", "basicUi", "quiet";
// anything else counts as "passive"). The system restarts only if the user says so.
[[nodiscard]] std::vector<std::string> installer_arguments(std::string_view install_mode, const std::string& file);

// How an installer run ended, from its exit code (msiexec's codes).
enum class InstallerOutcome {
    Installed,      // 0
    RestartPending, // 3010: installed; a restart of the system completes it
    Restarting,     // 1641: installed; the installer started a restart of the system
    Cancelled,      // 1602: the user cancelled
    TryLater,       // 1618: another installation is in progress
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

// A version that was installed here and failed (it died at start, its
// installer failed, or the user cancelled it) is not installed again by
// itself: the file holds that version's text.
[[nodiscard]] std::optional<std::string> refused_version(const std::filesystem::path& memory);
Error remember_refused_version(const std::filesystem::path& memory, std::string_view version);

} // namespace orvane::update
