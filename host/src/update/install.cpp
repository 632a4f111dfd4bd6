#include "update/install.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane::update {
namespace fs = std::filesystem;

fs::path backup_path(const fs::path& target) {
    fs::path p = target;
    p += ".old";
    return p;
}

#ifndef _WIN32
namespace {

std::string errno_text() { return std::strerror(errno); }

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::optional<std::string> install_file(const fs::path& target, std::span<const std::uint8_t> data) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return "the program file cannot be read: " + errno_text();
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Beside the target, so the final rename stays on one file system.
    std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return "the update cannot be written beside the program: " + errno_text();
    const fs::path tmp = tmpl;
    auto fail = [&](std::string why) -> std::optional<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return why;
    };
    for (std::size_t off = 0; off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the update cannot be written: " + errno_text());
        off += static_cast<std::size_t>(n);
    }
    // Same permissions as the program, and runnable by whoever could run it.
    mode_t mode = st.st_mode & 07777;
    mode |= (mode & 0444) >> 2;
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail("the update cannot be written: " + errno_text());
    ::close(fd);
    fd = -1;
    const fs::path backup = backup_path(target);
    ::unlink(backup.c_str());
    if (::link(target.c_str(), backup.c_str()) != 0)
        return fail("the old program cannot be kept: " + errno_text());
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(backup.c_str());
        return fail("the program cannot be replaced: " + why);
    }
    sync_dir(dir);
    return std::nullopt;
}

std::optional<std::string> restore_backup(const fs::path& target) {
    const fs::path backup = backup_path(target);
    if (::rename(backup.c_str(), target.c_str()) != 0) return "the old program cannot be put back: " + errno_text();
    sync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    return std::nullopt;
}
#else
// Windows updates through the installer; the running program is never replaced in place.
std::optional<std::string> install_file(const fs::path&, std::span<const std::uint8_t>) {
    return std::string("this system installs updates with their installer");
}

std::optional<std::string> restore_backup(const fs::path&) { return std::nullopt; }
#endif

std::vector<std::string> installer_arguments(std::string_view install_mode, const std::string& file) {
    const char* ui = install_mode == "quiet" ? "/quiet" : install_mode == "basicUi" ? "/qb" : "/passive";
    return {"/i", file, ui, "/norestart"};
}

InstallerVerdict read_installer_exit(bool exited, int code, std::string_view version) {
    const std::string v(version);
    if (!exited) return {InstallerOutcome::Failed, "the installer of version " + v + " stopped without finishing"};
    switch (code) {
    case 0: return {InstallerOutcome::Installed, "installed version " + v};
    case 3010:
        return {InstallerOutcome::RestartPending, "installed version " + v + "; restart Windows to complete it"};
    case 1641:
        return {InstallerOutcome::Restarting, "installed version " + v + "; Windows is restarting to complete it"};
    case 1602: return {InstallerOutcome::Cancelled, "the installation of version " + v + " was cancelled"};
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
