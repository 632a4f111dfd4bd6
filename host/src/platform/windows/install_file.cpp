// Windows updates through the installer (update/install.h).
#include "update/install.h"

namespace orvane::update {
namespace fs = std::filesystem;

// The running program is never replaced in place.
Error install_file(const fs::path&, std::span<const std::uint8_t>) {
    return std::string("this system installs updates with their installer");
}

Error restore_backup(const fs::path&) { return std::nullopt; }

} // namespace orvane::update
