#include "update/install.h"

#include <system_error>

namespace orvane::update {
namespace fs = std::filesystem;

fs::path backup_path(const fs::path& target) {
    fs::path p = target;
    p += ".old";
    return p;
}

std::vector<std::string> installer_arguments(std::string_view install_mode, const std::string& file) {
    const char* ui = install_mode == "quiet" ? "/quiet" : install_mode == "basicUi" ? "/qb" : "/passive";
    return {"/i", file, ui, "/norestart"};
}

InstallerVerdict read_installer_exit(bool exited, int code, std::string_view version) {
    const std::string v(version);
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
    default:
        return {InstallerOutcome::Failed,
                "the installer of version " + v + " failed (exit code " + std::to_string(code) + ")"};
    }
}

void discard_backup(const fs::path& target) {
    std::error_code ec;
    fs::remove(backup_path(target), ec);
}

} // namespace orvane::update
