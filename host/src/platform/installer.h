#pragma once
// Updates through the system's installer (Windows: an MSI run by msiexec).
// The running radio cannot be replaced under itself, so it hands the install
// over: it saves the verified package where nothing can change it, starts a
// small waiter, and quits; the waiter waits for it to end, runs the installer
// and starts the radio again. These are the system's parts of it; the order of
// the steps is update/waiter.h's. Implemented for Windows; elsewhere every
// call fails (those systems replace the program file, program_file.h).
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// A verified package saved under `file_name` in a new private folder and held
// open read-only, denying writes and deletion to everyone, until the waiter
// has it: what the installer reads is what was verified.
class StagedPackage {
public:
    virtual ~StagedPackage() = default;
    virtual const std::filesystem::path& file() const = 0;
    virtual const std::filesystem::path& folder() const = 0;
    // The waiter runs from here on: the folder is its to remove, not ours.
    virtual void hand_over() = 0;
};

// Saves `verified` in a new folder under `temp_base` (empty: the user's
// temporary folder), reads it back through the held handle and refuses a
// difference. Older such folders whose waiter has ended are removed first.
Result<std::unique_ptr<StagedPackage>> stage_update_package(std::span<const std::uint8_t> verified,
                                                            const std::filesystem::path& temp_base,
                                                            std::string_view file_name);

// Copies `waiter` into the package's folder and starts the copy (the
// installer replaces the original), handing it this process (to wait for)
// and the package's handle. `arguments` makes its command line from the two
// handle values as the waiter sees them.
using WaiterArguments = std::function<std::vector<std::string>(std::uint64_t radio_process, std::uint64_t package)>;
Error start_update_waiter(StagedPackage& staged, const std::filesystem::path& waiter, const WaiterArguments& arguments);

// What the waiter needs of the system, in the order update/waiter.h uses it.
class WaiterSteps {
public:
    virtual ~WaiterSteps() = default;
    // The radio that started the waiter has ended (false: still running at the limit).
    virtual bool wait_for_radio_exit(int timeout_ms) = 0;
    // No running program holds the installed program's files (false: still at the limit).
    virtual bool wait_until_program_unused(int timeout_ms) = 0;
    struct InstallerRun {
        bool started = false;
        bool exited = false; // by itself, with exit_code (false: it crashed)
        int exit_code = 0;
        std::string error; // why it did not start
    };
    // Runs the installer with `arguments` and waits for it.
    virtual InstallerRun run_installer(const std::vector<std::string>& arguments) = 0;
    // Closes the package and removes it.
    virtual void release_package() = 0;
    // Starts the installed program as the radio was started.
    virtual Error start_program() = 0;
    // Starts it once the user next signs in (the install completes with a restart).
    virtual Error start_program_at_next_sign_in() = 0;
    virtual void pause(int ms) = 0;
    // One line of the waiter's account (it has no console).
    virtual void log(std::string_view line) = 0;
};

struct WaiterSetup {
    std::uint64_t radio_process = 0; // the inherited handle of the radio that started the waiter
    std::uint64_t package_handle = 0;
    std::filesystem::path package;
    // The installer; empty: the system's msiexec by its full path.
    std::filesystem::path installer;
    std::filesystem::path program;
    std::vector<std::string> program_arguments;
    std::filesystem::path working_dir;
    std::filesystem::path log;
    // The name of the one-time start at the next sign-in.
    std::string restart_name;
};
std::unique_ptr<WaiterSteps> create_waiter_steps(const WaiterSetup& setup);

} // namespace orvane::platform
