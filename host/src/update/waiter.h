#pragma once
// The waiter: the small program that installs a Windows update once the radio
// has quit (platform/installer.h). In order: wait for the radio to end and its
// files to be free; run the installer, again after a while if another
// installation is in progress; let the package go; then start the radio once:
// the new one when it is installed, the old one again when it is not (and the
// version is not offered again by itself), at the next sign-in when the
// install completes with a restart of Windows (starting now would mix old
// files and new). Without the system's parts, so the order is tested anywhere.
#include "result.h"
#include "platform/installer.h"
#include "update/install.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::update {

struct WaiterPlan {
    std::string version;
    std::vector<std::string> installer_arguments;
    // The memory of refused versions (refused_version).
    std::filesystem::path memory;
    int radio_exit_timeout_ms = 120000;
    int unused_timeout_ms = 30000;
    // 1618: how often to try, and the pause between tries.
    int attempts = 10;
    int pause_ms = 30000;
};

// How the waiter ended: the installer's verdict, or none when the radio never quit.
struct WaiterResult {
    bool radio_quit = false;
    InstallerVerdict verdict{InstallerOutcome::Failed, ""};
};
WaiterResult run_update_waiter(const WaiterPlan& plan, platform::WaiterSteps& steps);

// The waiter's command line, as the radio writes it and the waiter reads it.
struct WaiterArgs {
    std::uint64_t radio_process = 0;
    std::uint64_t package_handle = 0;
    std::string package;
    std::string version;
    std::string install_mode;
    std::string program;
    std::string working_dir;
    std::string memory;
    std::string log;
    std::vector<std::string> program_arguments; // after "--"
};
std::vector<std::string> waiter_command_line(const WaiterArgs& args);
Result<WaiterArgs> parse_waiter_command_line(const std::vector<std::string>& args);

} // namespace orvane::update
