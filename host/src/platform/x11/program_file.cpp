// The program file on POSIX systems (platform/program_file.h).
#include "platform/program_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// The default argument is read at the call, so call this before anything else can change errno.
std::string errno_text(int err = errno) { return std::strerror(err); }

fs::path folder_of(const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); }

// Best effort: callers have already renamed, so a failure here is not reported.
void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Whether dpkg's list of `package` names the file (its lists hold one path a line).
bool listed_in(const fs::path& list, const fs::path& program) {
    // A list that cannot be opened yields no lines and so counts as not naming the file.
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
        if (line == program.string()) return true;
    return false;
}

} // namespace

// Only gathers facts and changes nothing. Links are resolved first, so a link in the home folder
// to a program under /opt/ counts as in a system folder.
ProgramInstall inspect_program_install(const fs::path& program, const fs::path& package_db, std::string_view package) {
    ProgramInstall facts;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(program, ec);
    const fs::path file = ec ? program : real;
    // Multi-arch packages have their architecture in the list's name.
    for (const auto& name :
         {std::string(package) + ".list", std::string(package) + ":amd64.list", std::string(package) + ":arm64.list"}) {
        // The list may name the link instead of the file it leads to, so both are looked up.
        if (listed_in(package_db / name, file) || (file != program && listed_in(package_db / name, program)))
            facts.listed_by_package_manager = true;
    }
    // The closing slash matters: "/opt/" matches /opt/x/app but not /optional/app.
    for (std::string_view prefix :
         {"/usr/", "/opt/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/snap/", "/nix/", "/app/"})
        if (file.string().starts_with(prefix)) facts.in_system_folder = true;
    struct stat st {};
    struct stat dir {};
    const uid_t me = ::geteuid();
    // The folder counts too, because replacing the program creates and renames entries in it. A
    // failed stat makes this false.
    facts.owned_by_user = ::stat(file.c_str(), &st) == 0 && ::stat(folder_of(file).c_str(), &dir) == 0 &&
                          st.st_uid == me && dir.st_uid == me && ::access(file.c_str(), W_OK) == 0 &&
                          ::access(folder_of(file).c_str(), W_OK) == 0;
    return facts;
}

fs::path previous_program_path(const fs::path& program) {
    fs::path p = program;
    p += ".old";
    return p;
}

// Writes the new program in full before touching the old one, then keeps the old one under the
// ".old" name and renames the new one into place. The caller ends with restore_previous_program or
// discard_previous_program.
Error replace_program_file(const fs::path& program, std::span<const std::uint8_t> data) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return "the program file cannot be read: " + errno_text();
    const fs::path dir = folder_of(program);
    // Beside the program, so the final rename stays on one file system.
    std::string tmpl = (dir / ("." + program.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return "the update cannot be written beside the program: " + errno_text();
    const fs::path tmp = tmpl;
    // The message is built before close and unlink run, so they cannot alter its errno text. Once
    // fd is -1 it is not closed again.
    auto fail = [&](std::string why) -> Error {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return why;
    };
    for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the update cannot be written: " + errno_text(n < 0 ? errno : EIO));
        off += static_cast<std::size_t>(n);
    }
    // Same permissions as the program, and runnable by whoever could read it.
    mode_t mode = st.st_mode & 07777;
    // Each read bit moves two places down to its execute bit: 0640 has read bits 0440, which add
    // 0110 and give 0750.
    mode |= (mode & 0444) >> 2;
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail("the update cannot be written: " + errno_text());
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("the update cannot be written: " + errno_text());
    const fs::path previous = previous_program_path(program);
    // link refuses a name that exists, so an earlier ".old" has to go first; having none is fine.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
        return fail("an older program beside this one cannot be removed: " + errno_text());
    // A second name for the same file, not a move, so the program's own path exists throughout.
    if (::link(program.c_str(), previous.c_str()) != 0) return fail("the program cannot be kept: " + errno_text());
    if (::rename(tmp.c_str(), program.c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(previous.c_str());
        return fail("the program cannot be replaced: " + why);
    }
    sync_dir(dir);
    return std::nullopt;
}

// Uses up the ".old" file, so a second call without another replacement in between fails.
Error restore_previous_program(const fs::path& program) {
    const fs::path previous = previous_program_path(program);
    if (::rename(previous.c_str(), program.c_str()) != 0)
        return "the previous program cannot be put back: " + errno_text();
    sync_dir(folder_of(program));
    return std::nullopt;
}

Error discard_previous_program(const fs::path& program) {
    const fs::path previous = previous_program_path(program);
    // Nothing to remove counts as success, so this can be called again.
    if (::unlink(previous.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return "the previous program (" + previous.string() + ") cannot be removed: " + errno_text();
}

} // namespace orvane::platform
