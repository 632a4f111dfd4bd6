/*
 * Decides how an update reaches this copy of the program and puts the result into words. The facts
 * in ProgramInstall select an UpdatePath; update_notice has a line for the two paths that only
 * inform the user, while installer_arguments and read_installer_exit serve the msiexec run before
 * and after it. A refused version is kept as one line in a file, written by
 * remember_refused_version and read back by refused_version.
 */
#include "update/install.h"

#include "platform/paths.h"

#include <fstream>
#include <sstream>

namespace orvane::update {

UpdatePath choose_update_path(const platform::ProgramInstall& install) {
    // The order settles overlaps: a packaged program in a system folder gets PackageManager, and
    // with it the apt command, because that test comes before the folder test.
    if (install.by_installer) return UpdatePath::Installer;
    // A package's files are the package manager's, whoever may write them (root may write all).
    if (install.listed_by_package_manager) return UpdatePath::PackageManager;
    // The system's folders hold what an administrator put there; a copy of someone else's is theirs.
    if (install.in_system_folder || !install.owned_by_user) return UpdatePath::NotReplaceable;
    return UpdatePath::ReplaceFile;
}

std::string update_notice(UpdatePath path, std::string_view version, std::string_view package) {
    const std::string v(version);
    switch (path) {
    case UpdatePath::PackageManager:
        return "version " + v + " is available: update it with the package manager (sudo apt install --only-upgrade " +
               std::string(package) + ")";
    case UpdatePath::NotReplaceable:
        return "version " + v +
               " is available: this copy is not a per-user install and does not replace itself; install the new "
               "version the way this one was installed";
    case UpdatePath::Installer:
    case UpdatePath::ReplaceFile:
        break;
    }
    return {};
}

std::vector<std::string> installer_arguments(std::string_view install_mode, const std::string& file) {
    // The mode is matched exactly, case included, so "Quiet" ends up as /passive.
    const char* ui = install_mode == "quiet" ? "/quiet" : install_mode == "basicUi" ? "/qb" : "/passive";
    return {"/i", file, ui, "/norestart"};
}

InstallerVerdict read_installer_exit(bool exited, int code, std::string_view version) {
    const std::string v(version);
    // Tested before the code, which says nothing when the installer did not exit by itself.
    if (!exited) return {InstallerOutcome::Failed, "the installer of version " + v + " stopped without finishing"};
    switch (code) {
    case 0:
        return {InstallerOutcome::Installed, "installed version " + v};
    case 3010:
        return {InstallerOutcome::RestartPending, "installed version " + v + "; restart Windows to complete it"};
    case 1641:
        return {InstallerOutcome::Restarting, "installed version " + v + "; Windows is restarting to complete it"};
    case 1602:
        return {InstallerOutcome::Cancelled, "the installation of version " + v + " was cancelled"};
    case 1618:
        return {InstallerOutcome::TryLater,
                "another installation is in progress; version " + v + " is installed later"};
    default:
        return {InstallerOutcome::Failed,
                "the installer of version " + v + " failed (exit code " + std::to_string(code) + ")"};
    }
}

std::optional<std::string> refused_version(const std::filesystem::path& memory) {
    std::ifstream in(memory);
    std::string line;
    // A missing, unreadable or empty file means that no version is refused.
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

Error remember_refused_version(const std::filesystem::path& memory, std::string_view version) {
    std::error_code ec;
    std::filesystem::create_directories(memory.parent_path(), ec);
    // The file holds this one line only, so a newly refused version takes the place of the one
    // before.
    return platform::write_file_atomically(memory, std::string(version) + "\n");
}

} // namespace orvane::update
