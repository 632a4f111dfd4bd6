#include "platform/process.h"
#include "platform/windows/text.h"

#include <shellapi.h>

namespace orvane::platform {

// Elevation is not the superuser's sandbox problem on Windows.
bool running_as_root() { return false; }

bool session_bus_present() { return false; }

void keep_from_starting_session_bus() {}

int catch_quit_signals() { return -1; }

void take_quit_signal() {}

void note_quitting() {}

std::vector<std::string> command_line_utf8(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) return out;
    for (int i = 1; i < count; ++i) out.push_back(win::utf8(args[i]));
    LocalFree(args);
    return out;
}

Error register_for_restart() {
    // With no arguments of its own (the program takes none). Not after a crash
    // or a hang: a radio that crashes at start would come back again and again.
    const HRESULT hr = RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG);
    if (SUCCEEDED(hr)) return std::nullopt;
    return win::system_error_text(static_cast<DWORD>(HRESULT_CODE(hr)));
}

namespace {

class ChildProcess final : public StartedProgram {
public:
    explicit ChildProcess(HANDLE process) : process_(process) {}
    ~ChildProcess() override { CloseHandle(process_); }
    bool ended(int timeout_ms) override {
        return WaitForSingleObject(process_, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) ==
               WAIT_OBJECT_0;
    }

private:
    HANDLE process_;
};

} // namespace

Result<std::unique_ptr<StartedProgram>> start_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_dir) {
    std::wstring line = win::command_line(program.wstring(), arguments);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handle of ours is inherited.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        working_dir.empty() ? nullptr : working_dir.c_str(), &si, &pi))
        return Result<std::unique_ptr<StartedProgram>>::fail(win::system_error_text(GetLastError()));
    CloseHandle(pi.hThread);
    return Result<std::unique_ptr<StartedProgram>>{std::make_unique<ChildProcess>(pi.hProcess), {}};
}

} // namespace orvane::platform
