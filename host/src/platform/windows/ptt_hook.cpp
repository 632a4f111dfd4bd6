// Low-level keyboard and mouse hooks on their own thread. The system calls
// the hook procedures on this thread from inside GetMessageW, and every key and
// click in the session waits for them: they only touch the engine's atomics and
// its non-blocking queue (no lock, no allocation, no output), and always pass
// the input on. Since Windows 7 a hook whose procedure overruns
// LowLevelHooksTimeout (at most one second) is removed without any notice.
#include "platform/ptt_hook.h"
#include "platform/windows/text.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace orvane::platform {
namespace {

using ptt::InputKind;

// The system id of the "ptt-hook" thread, for PostThreadMessageW.
std::atomic<DWORD> HOOK_THREAD_ID{0};
// Set by stop_hook; a thread that starts after it ends at once.
std::atomic<bool> STOP_ASKED{false};
// The engine the procedures feed; set before the hooks are installed.
std::atomic<ptt::Engine*> HOOK_ENGINE{nullptr};

// The system's text for the last error, with its code.
std::string last_error_detail() { return win::system_error_text(GetLastError()); }

LRESULT CALLBACK keyboard_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HC_ACTION) {
        const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        // acquire: pairs with the store made before the hook was installed.
        if (ptt::Engine* engine = HOOK_ENGINE.load(std::memory_order_acquire)) {
            switch (wParam) {
            case WM_KEYDOWN:
            case WM_SYSKEYDOWN:
                engine->on_key_down(info->vkCode, info->scanCode);
                break;
            case WM_KEYUP:
            case WM_SYSKEYUP:
                engine->on_key_up(info->vkCode, info->scanCode);
                break;
            default:
                break;
            }
        }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

LRESULT CALLBACK mouse_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HC_ACTION && (wParam == WM_XBUTTONDOWN || wParam == WM_XBUTTONUP)) {
        const auto* info = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        const auto button = static_cast<std::uint32_t>(HIWORD(info->mouseData));
        if (ptt::Engine* engine = HOOK_ENGINE.load(std::memory_order_acquire)) {
            if (wParam == WM_XBUTTONDOWN) {
                engine->on_input_down(InputKind::Mouse, button);
            } else {
                engine->on_input_up(InputKind::Mouse, button);
            }
        }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

void run_hook_thread(ptt::Engine& engine) {
    // Time-critical: the thread sleeps in GetMessageW but for microseconds per
    // input, so it cannot starve anyone, and a game's busy threads at normal
    // priority must not delay it past the hook timeout (nor delay the input
    // of the whole session). Only the priority is lost if this fails.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // A thread has a message queue only after its first call into USER; make
    // it now so a WM_QUIT posted right after the id is published is kept.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // seq_cst with stop_hook's pair: either stop sees the id and posts
    // WM_QUIT, or this thread sees the stop here, so a join never hangs.
    HOOK_THREAD_ID.store(GetCurrentThreadId(), std::memory_order_seq_cst);
    if (STOP_ASKED.load(std::memory_order_seq_cst)) return;
    // release: the procedures see the engine once they are called.
    HOOK_ENGINE.store(&engine, std::memory_order_release);
    HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
    if (!keyboard) {
        std::fprintf(stderr, "[ptt] WH_KEYBOARD_LL install failed: %s\n", last_error_detail().c_str());
        std::fflush(stderr);
        return;
    }
    HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_proc, nullptr, 0);
    if (!mouse) {
        std::fprintf(stderr, "[ptt] WH_MOUSE_LL install failed: %s\n", last_error_detail().c_str());
        std::fflush(stderr);
        UnhookWindowsHookEx(keyboard);
        return;
    }
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(mouse);
    UnhookWindowsHookEx(keyboard);
}

void stop_hook() {
    STOP_ASKED.store(true, std::memory_order_seq_cst);
    const DWORD id = HOOK_THREAD_ID.load(std::memory_order_seq_cst);
    if (id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0); // failure ignored: the thread is gone
}

} // namespace

ptt::InputHook ptt_input_hook() { return {run_hook_thread, stop_hook}; }

} // namespace orvane::platform
