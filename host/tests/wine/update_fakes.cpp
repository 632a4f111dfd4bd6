// The parts around the update waiter, as one Windows program whose role comes
// from its command line, for windows_update_test.cpp under Wine. Everything
// between them is the host's own code: the radio stages the package and
// starts the waiter with platform/installer.h; the waiter reads its command
// line and runs update/waiter.h with the Windows steps, only with this
// program in the installer's place (the real one is msiexec by its system
// path). Each role appends what it sees to the file in FAKE_LOG.
//   fake radio:      update_fakes.exe radio         (FAKE_DIR: where to stage)
//   fake installer:  update_fakes.exe /i PACKAGE …  (FAKE_CODES: exit codes, one a run)
//   the program:     update_fakes.exe program …
//   the waiter:      update_fakes.exe --radio-process … (as the radio starts it)
#include "platform/installer.h"
#include "platform/process.h"
#include "platform/windows/text.h"
#include "update/install.h"
#include "update/waiter.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

std::wstring env(const wchar_t* name) {
    wchar_t buf[4096] = {};
    const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
    return n && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void note(const std::string& line) { std::ofstream(fs::path(env(L"FAKE_LOG")), std::ios::app) << line << "\n"; }

fs::path self() {
    wchar_t buf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(buf);
}

std::string u8(const fs::path& p) { return platform::win::utf8(p.wstring()); }

int radio() {
    // For the installer's check that this process is gone by then.
    SetEnvironmentVariableW(L"FAKE_RADIO_PID", std::to_wstring(GetCurrentProcessId()).c_str());
    const std::string package = "MSI stand-in";
    auto staged =
        platform::stage_update_package({reinterpret_cast<const std::uint8_t*>(package.data()), package.size()},
                                       fs::path(env(L"FAKE_DIR")), update::installer_file_name);
    if (!staged) {
        note("radio: not staged: " + staged.error);
        return 1;
    }
    note("radio: staged");
    update::WaiterArgs w;
    w.package = u8((*staged)->file());
    w.version = "0.3.0";
    w.install_mode = "passive";
    w.program = u8(self());
    w.working_dir = u8(fs::path(env(L"FAKE_DIR")));
    w.memory = u8(fs::path(env(L"FAKE_DIR")) / L"update-refused");
    w.log = u8(fs::path(env(L"FAKE_DIR")) / L"update.log");
    w.program_arguments = {"program", "two words"};
    if (auto err = platform::start_update_waiter(**staged, self(), [&](std::uint64_t radio, std::uint64_t pkg) {
            w.radio_process = radio;
            w.package_handle = pkg;
            return update::waiter_command_line(w);
        })) {
        note("radio: no waiter: " + *err);
        return 1;
    }
    staged->reset();
    note("radio: waiter started");
    // The radio's quit takes a while; the waiter must not run the installer meanwhile.
    Sleep(400);
    note("radio: quits");
    return 0;
}

int waiter(const std::vector<std::string>& args) {
    auto a = update::parse_waiter_command_line(args);
    if (!a) {
        note("waiter: " + a.error);
        return 2;
    }
    platform::WaiterSetup setup;
    setup.radio_process = a->radio_process;
    setup.package_handle = a->package_handle;
    setup.package = fs::path(platform::win::wide(a->package));
    setup.installer = fs::path(env(L"FAKE_INSTALLER"));
    setup.program = fs::path(platform::win::wide(a->program));
    setup.program_arguments = a->program_arguments;
    setup.working_dir = fs::path(platform::win::wide(a->working_dir));
    setup.log = fs::path(platform::win::wide(a->log));
    setup.restart_name = "Orvane Radio (Wine test)";
    auto steps = platform::create_waiter_steps(setup);
    update::WaiterPlan plan;
    plan.version = a->version;
    plan.installer_arguments = update::installer_arguments(a->install_mode, a->package);
    plan.memory = fs::path(platform::win::wide(a->memory));
    plan.radio_exit_timeout_ms = 20000;
    plan.unused_timeout_ms = 2000;
    plan.pause_ms = 100;
    plan.attempts = 3;
    update::run_update_waiter(plan, *steps);
    return 0;
}

int installer(const std::vector<std::string>& args) {
    std::string line = "installer:";
    for (const auto& a : args) line += " " + a;
    // The radio is gone before the installer runs.
    const DWORD radio_pid = static_cast<DWORD>(std::stoul(env(L"FAKE_RADIO_PID")));
    HANDLE radio = OpenProcess(SYNCHRONIZE, FALSE, radio_pid);
    const bool running = radio && WaitForSingleObject(radio, 0) == WAIT_TIMEOUT;
    if (radio) CloseHandle(radio);
    line += running ? "; the radio runs" : "; the radio is gone";
    // The package: nobody may change it, and it reads as verified.
    const fs::path package(platform::win::wide(args.size() > 1 ? args[1] : std::string()));
    HANDLE w = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    line += w == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION ? "; held" : "; NOT held";
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    std::ifstream in(package, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    line += "; reads \"" + body.str() + "\"";
    note(line);
    // The next exit code of the list; a counter file keeps the place.
    const fs::path counter = fs::path(env(L"FAKE_DIR")) / L"installer-runs";
    int runs = 0;
    std::ifstream(counter) >> runs;
    std::ofstream(counter) << runs + 1;
    std::stringstream codes(platform::win::utf8(env(L"FAKE_CODES")));
    std::string code = "0";
    for (int i = 0; i <= runs && std::getline(codes, code, ',');) ++i;
    return std::stoi(code);
}

} // namespace

int main(int argc, char** argv) {
    const auto args = platform::command_line_utf8(argc, argv);
    if (args.empty()) return 2;
    if (args[0] == "radio") return radio();
    if (args[0] == "program") {
        std::string line = "program started:";
        for (std::size_t i = 1; i < args.size(); ++i) line += " [" + args[i] + "]";
        note(line);
        return 0;
    }
    if (args[0] == "/i") return installer(args);
    return waiter(args);
}
