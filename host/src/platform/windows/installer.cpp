// Updates through Windows Installer (platform/installer.h): the verified MSI
// held unchangeable, the waiter started with this process's handle and the
// package's, and the waiter's own steps.
#include "platform/installer.h"
#include "platform/windows/text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::string last_error() { return win::system_error_text(GetLastError()); }

constexpr std::wstring_view kFolderPrefix = L"orvane-radio-update-";

fs::path temp_folder() {
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    return n ? fs::path(std::wstring(buf, n)) : fs::path(L".");
}

class HeldPackage final : public StagedPackage {
public:
    HeldPackage(fs::path folder, fs::path file, HANDLE handle)
        : folder_(std::move(folder)), file_(std::move(file)), handle_(handle) {}
    ~HeldPackage() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (handed_over_) return;
        // Not installed (the radio quit without relaunching, or the waiter did not start).
        if (!DeleteFileW(file_.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            std::fprintf(stderr, "[update] the unused package %s cannot be removed: %s\n",
                         win::utf8(file_.wstring()).c_str(), last_error().c_str());
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    const fs::path& file() const override { return file_; }
    const fs::path& folder() const override { return folder_; }
    void hand_over() override { handed_over_ = true; }
    HANDLE handle() const { return handle_; }

private:
    fs::path folder_, file_;
    HANDLE handle_;
    bool handed_over_ = false;
};

// Earlier updates leave their folder behind (its waiter cannot remove the
// program it runs as); one still in use is left for next time.
void remove_old_folders(const fs::path& base) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        if (!entry.is_directory(ec) || !entry.path().filename().wstring().starts_with(kFolderPrefix)) continue;
        std::error_code gone;
        fs::remove_all(entry.path(), gone);
        if (gone && gone.value() != ERROR_SHARING_VIOLATION && gone.value() != ERROR_ACCESS_DENIED)
            std::fprintf(stderr, "[update] an earlier update's folder %s cannot be removed: %s\n",
                         win::utf8(entry.path().wstring()).c_str(), gone.message().c_str());
    }
}

bool write_all(HANDLE file, std::span<const std::uint8_t> data) {
    for (std::size_t off = 0; off < data.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + off, chunk, &written, nullptr) || written == 0) return false;
        off += written;
    }
    return FlushFileBuffers(file) != FALSE;
}

// Whether the file read through `file` from its start is exactly `data`.
bool holds_exactly(HANDLE file, std::span<const std::uint8_t> data) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return false;
    std::vector<std::uint8_t> buf(1u << 20);
    std::size_t off = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return false;
        if (got == 0) return off == data.size();
        if (off + got > data.size() || std::memcmp(buf.data(), data.data() + off, got) != 0) return false;
        off += got;
    }
}

} // namespace

Result<std::unique_ptr<StagedPackage>> stage_update_package(std::span<const std::uint8_t> verified,
                                                            const fs::path& temp_base, std::string_view file_name) {
    using R = Result<std::unique_ptr<StagedPackage>>;
    const fs::path base = temp_base.empty() ? temp_folder() : temp_base;
    remove_old_folders(base);
    // A folder of our own, under a name nobody can guess ahead.
    fs::path folder;
    std::random_device random;
    for (int tries = 0;; ++tries) {
        wchar_t name[32];
        std::swprintf(name, 32, L"%08x%08x", random(), random());
        folder = base / (std::wstring(kFolderPrefix) + name);
        if (CreateDirectoryW(folder.c_str(), nullptr)) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || tries > 10)
            return R::fail("the update's folder cannot be made: " + last_error());
    }
    const fs::path file = folder / win::wide(file_name);
    const auto give_up = [&](std::string why) {
        DeleteFileW(file.c_str());
        RemoveDirectoryW(folder.c_str());
        return R::fail(std::move(why));
    };
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return give_up("the update cannot be saved: " + last_error());
    const bool written = write_all(out, verified);
    const std::string write_error = written ? std::string() : last_error();
    CloseHandle(out);
    if (!written) return give_up("the update cannot be saved: " + write_error);
    // From here on nobody may write or delete it (share read only), and what
    // it holds is compared once more with what was verified: whatever changed
    // it between the write and this open is caught here.
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (held == INVALID_HANDLE_VALUE) return give_up("the saved update cannot be opened: " + last_error());
    if (!holds_exactly(held, verified)) {
        CloseHandle(held);
        return give_up("the saved update is not the package that was verified");
    }
    return R{std::make_unique<HeldPackage>(folder, file, held), {}};
}

Error start_update_waiter(StagedPackage& staged, const fs::path& waiter, const WaiterArguments& arguments) {
    auto& package = dynamic_cast<HeldPackage&>(staged);
    const fs::path copy = staged.folder() / waiter.filename();
    if (!CopyFileW(waiter.c_str(), copy.c_str(), TRUE))
        return "the update's waiter cannot be copied (" + win::utf8(waiter.wstring()) + "): " + last_error();
    // The two handles the waiter inherits, and nothing else: this process (to
    // wait for) and the package (still held while it waits).
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0))
        return "the update's waiter cannot be given this process: " + last_error();
    HANDLE inherited[2] = {self, package.handle()};
    SetHandleInformation(package.handle(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> list_memory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    Error failure;
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        failure = "the update's waiter cannot be prepared: " + last_error();
    } else {
        std::wstring line =
            win::command_line(copy.wstring(), arguments(reinterpret_cast<std::uint64_t>(self),
                                                        reinterpret_cast<std::uint64_t>(package.handle())));
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = list;
        PROCESS_INFORMATION pi{};
        // Out of the radio's job where the job allows it, so that the radio's
        // end (or its launcher's) does not end the waiter. The waiter is a
        // program of the GUI subsystem: no console (a console's host could
        // inherit the package's handle and hold it past the waiter).
        const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
        BOOL ok = CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                 nullptr, staged.folder().c_str(), &si.StartupInfo, &pi);
        if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
            ok = CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                staged.folder().c_str(), &si.StartupInfo, &pi);
        if (ok) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            staged.hand_over();
        } else {
            failure = "the update's waiter cannot be started: " + last_error();
        }
        DeleteProcThreadAttributeList(list);
    }
    SetHandleInformation(package.handle(), HANDLE_FLAG_INHERIT, 0);
    CloseHandle(self);
    if (failure) DeleteFileW(copy.c_str());
    return failure;
}

namespace {

class WindowsWaiterSteps final : public WaiterSteps {
public:
    // The two inherited handles go to no program this one starts.
    explicit WindowsWaiterSteps(WaiterSetup setup) : s_(std::move(setup)) {
        for (std::uint64_t h : {s_.radio_process, s_.package_handle})
            if (HANDLE handle_value = handle(h)) SetHandleInformation(handle_value, HANDLE_FLAG_INHERIT, 0);
    }
    ~WindowsWaiterSteps() override {
        if (HANDLE radio = handle(s_.radio_process)) CloseHandle(radio);
        release_package();
    }

    bool wait_for_radio_exit(int timeout_ms) override {
        HANDLE radio = handle(s_.radio_process);
        if (!radio) return false;
        return WaitForSingleObject(radio, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
    }

    // A program file that a running process maps cannot be opened for
    // writing (the system answers ERROR_SHARING_VIOLATION): the radio's
    // children (the web engine's processes) may outlive it by a moment.
    bool wait_until_program_unused(int timeout_ms) override {
        const fs::path dir = s_.program.parent_path();
        const fs::path files[] = {s_.program, dir / L"QtWebEngineProcess.exe"};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool in_use = false;
            for (const auto& f : files) {
                HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
                else if (GetLastError() == ERROR_SHARING_VIOLATION) in_use = true;
            }
            if (!in_use) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Sleep(200);
        }
    }

    InstallerRun run_installer(const std::vector<std::string>& arguments) override {
        InstallerRun run;
        // By its full path in the system folder, never from the search path.
        fs::path installer = s_.installer;
        if (installer.empty()) {
            wchar_t system[MAX_PATH + 1] = {};
            const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
            if (n == 0 || n > MAX_PATH) {
                run.error = "the system folder is unknown: " + last_error();
                return run;
            }
            installer = fs::path(std::wstring(system, n)) / L"msiexec.exe";
        }
        std::wstring line = win::command_line(installer.wstring(), arguments);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(installer.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            nullptr, nullptr, &si, &pi)) {
            run.error = win::utf8(installer.wstring()) + ": " + last_error();
            return run;
        }
        run.started = true;
        CloseHandle(pi.hThread);
        // However long it takes: stopping an installer halfway is what breaks an install.
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        run.exited = GetExitCodeProcess(pi.hProcess, &code) != FALSE;
        run.exit_code = static_cast<int>(code);
        CloseHandle(pi.hProcess);
        return run;
    }

    void release_package() override {
        if (HANDLE package = handle(s_.package_handle)) {
            CloseHandle(package);
            s_.package_handle = 0;
            if (!DeleteFileW(s_.package.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
                log("the package " + win::utf8(s_.package.wstring()) + " cannot be removed: " + last_error());
        }
    }

    Error start_program() override {
        std::wstring line = win::command_line(s_.program.wstring(), s_.program_arguments);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(s_.program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            nullptr, s_.working_dir.empty() ? nullptr : s_.working_dir.c_str(), &si, &pi))
            return last_error();
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        log("started " + win::utf8(s_.program.wstring()));
        return std::nullopt;
    }

    // The user's RunOnce key: the system runs the command once, at the next sign-in.
    Error start_program_at_next_sign_in() override {
        const std::wstring line = win::command_line(s_.program.wstring(), s_.program_arguments);
        const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                           win::wide(s_.restart_name).c_str(), REG_SZ, line.c_str(),
                                           static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return win::system_error_text(static_cast<DWORD>(rc));
        return std::nullopt;
    }

    void pause(int ms) override { Sleep(static_cast<DWORD>(ms)); }

    void log(std::string_view line) override {
        if (s_.log.empty()) return;
        HANDLE f = CreateFileW(s_.log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        const std::string text = std::string(line) + "\r\n";
        DWORD written = 0;
        WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(f);
    }

private:
    static HANDLE handle(std::uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }
    WaiterSetup s_;
};

} // namespace

std::unique_ptr<WaiterSteps> create_waiter_steps(const WaiterSetup& setup) {
    return std::make_unique<WindowsWaiterSteps>(setup);
}

} // namespace orvane::platform
