#include "platform/threads.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::platform {

void name_current_thread(const char* name) {
    wchar_t wide[32] = {};
    for (int i = 0; i < 31 && name[i]; ++i) wide[i] = static_cast<wchar_t>(name[i]);
    // Absent before Windows 10 1607; the name is only a convenience.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (auto* kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (auto fn = reinterpret_cast<SetDescription>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))) {
            fn(GetCurrentThread(), wide);
        }
    }
}

// libstdc++'s atomic wait takes a lock on Windows; the system's address wait does not.
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    std::uint32_t expected = seen;
    if (word.load(std::memory_order_acquire) == seen)
        WaitOnAddress(reinterpret_cast<volatile void*>(&word), &expected, sizeof expected, INFINITE);
}

void wake_one_waiter(std::atomic<std::uint32_t>& word) { WakeByAddressSingle(reinterpret_cast<void*>(&word)); }

} // namespace orvane::platform
