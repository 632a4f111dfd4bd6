#pragma once
// The threads of this process as the system lists them, for checks of a
// worker's name and priority.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <optional>
#include <string>

namespace orvane::test {

struct ThreadInfo {
    DWORD id = 0;
    int priority = THREAD_PRIORITY_ERROR_RETURN;
};

// The thread of this process whose description is `name`, if there is one.
inline std::optional<ThreadInfo> find_thread(const std::wstring& name) {
    // Declared by newer SDKs than mingw-w64's; the system has it since Windows 10 1607.
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get_description) return std::nullopt;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<ThreadInfo> found;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && !found; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description && name == description)
            found = ThreadInfo{entry.th32ThreadID, GetThreadPriority(thread)};
        LocalFree(description);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace orvane::test
