/*
 * Finds the user's configuration folder from the environment and replaces files as a whole. Both
 * writers fill a temporary file in the target's own folder, fsync it and rename it over the
 * target, so a reader sees either the old contents or the new. When a step before or at the rename
 * fails, they unlink the temporary file and return the errno text; an empty result means success.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    // An empty HOME counts as unset, since it would give a ".config" relative to the working
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

Error write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Appended, not "." + name: GCC 12 warns wrongly (-Wrestrict) on that at -O3.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    // mkostemp writes the name it picks into this buffer, which unlink and rename use later.
    std::string tmpl = (dir / name).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    const auto fail = [&](int err) -> Error {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::string(std::strerror(err));
    };
    // A write may take only part: if 4 of 10 bytes go, the next starts at offset 4.
    for (std::size_t off = 0; off < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        off += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file 0600, so others could not read it without this.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        // Saved first, because unlink may change errno; fail would close fd a second time.
        const int err = errno;
        ::unlink(tmpl.c_str());
        return std::string(std::strerror(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return std::string(std::strerror(err));
    }
    // The rename itself reaches the disk with the folder's entry.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

Error write_private_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    // Created 0600 from the start, so the secret is never readable by others,
    // and renamed into place so a crash never leaves half a file.
    const std::string tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    // The mode given to open counts only for a new file; a leftover one keeps its own.
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    for (std::size_t off = 0; err == 0 && off < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = n < 0 ? errno : EIO;
        else off += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Closed on every path, but the first error is the one reported.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::string(std::strerror(err));
    }
    return std::nullopt;
}

} // namespace orvane::platform
