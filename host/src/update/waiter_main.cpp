// orvane-radio-update: installs a Windows update once the radio has quit.
// Started by the radio only (update/waiter.h), from a copy beside the package,
// with no console window; its account goes to the log file it is given.
#include "platform/installer.h"
#include "platform/process.h"
#include "update/install.h"
#include "update/waiter.h"

#include <filesystem>
#include <string>

namespace {

std::filesystem::path utf8_path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

} // namespace

int main(int argc, char** argv) {
    using namespace orvane;
    auto args = update::parse_waiter_command_line(platform::command_line_utf8(argc, argv));
    if (!args) return 2;
    platform::WaiterSetup setup;
    setup.radio_process = args->radio_process;
    setup.package_handle = args->package_handle;
    setup.package = utf8_path(args->package);
    setup.program = utf8_path(args->program);
    setup.program_arguments = args->program_arguments;
    setup.working_dir = utf8_path(args->working_dir);
    setup.log = utf8_path(args->log);
    setup.restart_name = "Orvane Radio";
    auto steps = platform::create_waiter_steps(setup);
    if (!steps) return 2;
    update::WaiterPlan plan;
    plan.version = args->version;
    plan.installer_arguments = update::installer_arguments(args->install_mode, args->package);
    plan.memory = utf8_path(args->memory);
    const auto result = update::run_update_waiter(plan, *steps);
    return result.verdict.installed() ? 0 : 1;
}
