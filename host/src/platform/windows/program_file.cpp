// The program file on Windows (platform/program_file.h): an installer owns
// it, so the running program never replaces it in place.
#include "platform/program_file.h"

namespace orvane::platform {
namespace fs = std::filesystem;

// The MSI installed it; its updates are MSIs too (the updater runs them).
ProgramInstall inspect_program_install(const fs::path&, const fs::path&, std::string_view) {
    return {true, false, false, false};
}

fs::path previous_program_path(const fs::path& program) {
    fs::path p = program;
    p += ".old";
    return p;
}

Error replace_program_file(const fs::path&, std::span<const std::uint8_t>) {
    return std::string("this system installs updates with their installer");
}

Error restore_previous_program(const fs::path&) { return std::string("this system keeps no previous program"); }

Error discard_previous_program(const fs::path&) { return std::nullopt; }

} // namespace orvane::platform
