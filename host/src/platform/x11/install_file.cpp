// The program file's swap on POSIX systems (update/install.h).
#include "update/install.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::update {
namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// A rename survives a crash reliably only once its directory is synced too. Failures are ignored
// because the swap is already done.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Writes a complete temporary file first and renames it over the target last, so the program's
// name refers to either the whole old file or the whole new one.
Error install_file(const fs::path& target, std::span<const std::uint8_t> data) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return "the program file cannot be read: " + errno_text();
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Beside the target, so the final rename stays on one file system.
    std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return "the update cannot be written beside the program: " + errno_text();
    const fs::path tmp = tmpl;
    // Relies on fd being -1 once closed, so that a late failure does not close the descriptor
    // twice.
    auto fail = [&](std::string why) -> Error {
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
    // Moves each read bit down to its execute bit: 0644 gives 0444 >> 2 = 0111, so the mode
    // becomes 0755.
    mode |= (mode & 0444) >> 2;
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail("the update cannot be written: " + errno_text());
    ::close(fd);
    fd = -1;
    // link fails when the name exists, so an earlier backup goes first. A hard link keeps the old
    // program without taking it from its own name.
    const fs::path backup = backup_path(target);
    ::unlink(backup.c_str());
    if (::link(target.c_str(), backup.c_str()) != 0) return fail("the old program cannot be kept: " + errno_text());
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        const std::string why = errno_text();
        ::unlink(backup.c_str());
        return fail("the program cannot be replaced: " + why);
    }
    sync_dir(dir);
    return std::nullopt;
}

// The rename uses up the backup, so a second call without a new install fails.
Error restore_backup(const fs::path& target) {
    const fs::path backup = backup_path(target);
    if (::rename(backup.c_str(), target.c_str()) != 0) return "the old program cannot be put back: " + errno_text();
    sync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    return std::nullopt;
}

} // namespace orvane::update
