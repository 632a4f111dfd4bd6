// Installers on Linux (platform/installer.h): none. A per-user install
// replaces its own file (program_file.h); a packaged one is updated by the
// package manager.
#include "platform/installer.h"

namespace orvane::platform {

Result<std::unique_ptr<StagedPackage>> stage_update_package(std::span<const std::uint8_t>, const std::filesystem::path&,
                                                            std::string_view) {
    return Result<std::unique_ptr<StagedPackage>>::fail("this system installs no update packages");
}

Error start_update_waiter(StagedPackage&, const std::filesystem::path&, const WaiterArguments&) {
    return std::string("this system installs no update packages");
}

std::unique_ptr<WaiterSteps> create_waiter_steps(const WaiterSetup&) { return nullptr; }

} // namespace orvane::platform
