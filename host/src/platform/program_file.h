#pragma once
// The running program's own file: how it was installed, and (where a program
// may replace itself) the swap to a new file with the previous one kept until
// the new program has started. Implemented per platform.
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orvane::platform {

// What decides whether this copy may replace its own file.
struct ProgramInstall {
    // The system's installer put it there and installs its updates (Windows: the MSI).
    bool by_installer = false;
    // The system's package database lists the file (Debian: dpkg).
    bool listed_by_package_manager = false;
    // The file lies in a folder the system's software lives in (/usr, /opt, …).
    bool in_system_folder = false;
    // The file and its folder belong to the user running it, who may write both.
    bool owned_by_user = false;
};

// `package_db`: the package manager's list folder (Debian: /var/lib/dpkg/info);
// `package`: the package that would install the program.
ProgramInstall inspect_program_install(const std::filesystem::path& program, const std::filesystem::path& package_db,
                                       std::string_view package);

// "<program>.old": the previous program, from a swap until the new one has
// started and discarded it.
std::filesystem::path previous_program_path(const std::filesystem::path& program);

// Replaces `program` with `data`: written beside it (opened close-on-exec, so
// no program started meanwhile holds it), made runnable like the program, then
// renamed over it, so the path always holds a whole program; the previous one
// stays as previous_program_path. Nothing on success, else why (the program is
// then unchanged).
Error replace_program_file(const std::filesystem::path& program, std::span<const std::uint8_t> data);
// Puts the previous program back in place (the new one died at start).
Error restore_previous_program(const std::filesystem::path& program);
// Removes the previous program (the new one has started): nothing when there
// is none or it is gone, else why it could not be removed.
Error discard_previous_program(const std::filesystem::path& program);

} // namespace orvane::platform
