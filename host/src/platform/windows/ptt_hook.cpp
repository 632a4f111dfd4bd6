// Low-level keyboard and mouse hooks on their own thread. The system calls
// the hook procedures on this thread from inside GetMessageW, and every key and
// click in the session waits for them: they only hand the input to the sink
// (atomics and a non-blocking queue: no lock, no allocation, no output), and
// always pass it on. Since Windows 7 a hook whose procedure overruns
// LowLevelHooksTimeout (at most one second) is removed without any notice; a
// timer on this thread notices that and installs the hooks again.
#include "platform/ptt_hook.h"
#include "platform/windows/input_hook.h"
#include "platform/windows/text.h"

#include <cstdio>
#include <string>

namespace orvane::platform {
namespace win {
namespace {

// The procedures have no context argument: they are called on the thread
// that installed them, so that thread's own variables are their context.
thread_local InputSink* t_sink = nullptr;
// The time stamp of the last input the hooks saw (GetTickCount's clock).
thread_local DWORD t_last_seen = 0;

constexpr UINT WM_DROP_HOOKS = WM_APP + 1;
// How often the thread checks that its hooks are still there, and how far the
// session's last input may run ahead of the hooks before they count as gone.
constexpr UINT CHECK_MS = 1000;
constexpr DWORD GRACE_MS = 1000;

// The system's text for the last error, with its code.
std::string last_error_detail() { return system_error_text(GetLastError()); }

LRESULT CALLBACK keyboard_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HC_ACTION && t_sink) {
        const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        t_last_seen = info->time;
        if (accept_keyboard_input(info->flags)) {
            switch (wParam) {
            case WM_KEYDOWN:
            case WM_SYSKEYDOWN:
                t_sink->on_key_down(info->vkCode, info->scanCode);
                break;
            case WM_KEYUP:
            case WM_SYSKEYUP:
                t_sink->on_key_up(info->vkCode, info->scanCode);
                break;
            default:
                break;
            }
        }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

LRESULT CALLBACK mouse_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HC_ACTION && t_sink) {
        const auto* info = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        t_last_seen = info->time; // every mouse input, moves included
        if ((wParam == WM_XBUTTONDOWN || wParam == WM_XBUTTONUP) && accept_mouse_input(info->flags)) {
            const auto button = static_cast<std::uint32_t>(HIWORD(info->mouseData));
            if (wParam == WM_XBUTTONDOWN) {
                t_sink->on_side_button_down(button);
            } else {
                t_sink->on_side_button_up(button);
            }
        }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// The module that holds the procedures: the program, or whichever DLL this
// code is linked into. SetWindowsHookExW documents a null module only for
// hooks on a thread of this process; a global hook gets its module.
HMODULE procedure_module() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&keyboard_hook_proc), &module))
        module = GetModuleHandleW(nullptr);
    return module;
}

struct Hooks {
    HHOOK keyboard = nullptr;
    HHOOK mouse = nullptr;

    // Both or neither; the failure's line is written here.
    bool install() {
        const HMODULE module = procedure_module();
        keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, module, 0);
        if (!keyboard) {
            std::fprintf(stderr, "[ptt] WH_KEYBOARD_LL install failed: %s\n", last_error_detail().c_str());
            std::fflush(stderr);
            return false;
        }
        mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_proc, module, 0);
        if (!mouse) {
            std::fprintf(stderr, "[ptt] WH_MOUSE_LL install failed: %s\n", last_error_detail().c_str());
            std::fflush(stderr);
            remove();
            return false;
        }
        return true;
    }
    // A hook the system removed already fails here; nothing to do about it.
    void remove() {
        if (mouse) UnhookWindowsHookEx(mouse);
        if (keyboard) UnhookWindowsHookEx(keyboard);
        mouse = keyboard = nullptr;
    }
};

DWORD last_input_tick() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    return GetLastInputInfo(&info) ? info.dwTime : t_last_seen;
}

} // namespace

void LowLevelHooks::run(InputSink& sink) {
    // Time-critical: the thread sleeps in GetMessageW but for microseconds per
    // input, so it cannot starve anyone, and a game's busy threads at normal
    // priority must not delay it past the hook timeout (nor delay the input
    // of the whole session). Only the priority is lost if this fails.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // A thread has a message queue only after its first call into USER; make
    // it now so a WM_QUIT posted right after the id is published is kept.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // seq_cst with stop's pair: either stop sees the id and posts WM_QUIT, or
    // this thread sees the stop here, so a join never hangs.
    thread_id_.store(GetCurrentThreadId(), std::memory_order_seq_cst);
    if (stop_asked_.load(std::memory_order_seq_cst)) return;
    t_sink = &sink;
    t_last_seen = last_input_tick();
    Hooks hooks;
    if (!hooks.install()) {
        t_sink = nullptr;
        return;
    }
    const UINT_PTR timer = SetTimer(nullptr, 0, CHECK_MS, nullptr);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
            if (!hooks_look_removed(last_input_tick(), t_last_seen, GRACE_MS)) continue;
            hooks.remove();
            if (!hooks.install()) break;
            t_last_seen = last_input_tick();
            // Keys let go while nobody listened would stay held.
            sink.on_input_lost();
            // Said once: input the hooks cannot see (a secure desktop's) could look like this again and again.
            if (reinstalls_.fetch_add(1, std::memory_order_relaxed) == 0) {
                std::fprintf(stderr, "[ptt] Windows removed the input hooks (a call was too slow); installed them "
                                     "again\n");
                std::fflush(stderr);
            }
            continue;
        }
        if (msg.message == WM_DROP_HOOKS && msg.hwnd == nullptr) {
            // The hooks go; the thread does not note it (the system would not tell it either).
            hooks.remove();
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (timer) KillTimer(nullptr, timer);
    hooks.remove();
    t_sink = nullptr;
}

void LowLevelHooks::stop() {
    stop_asked_.store(true, std::memory_order_seq_cst);
    const DWORD id = thread_id_.load(std::memory_order_seq_cst);
    if (id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0); // failure ignored: the thread is gone
}

void LowLevelHooks::drop_hooks_silently() {
    const DWORD id = thread_id_.load(std::memory_order_seq_cst);
    if (id != 0) PostThreadMessageW(id, WM_DROP_HOOKS, 0, 0);
}

} // namespace win

std::unique_ptr<InputHook> create_input_hook() { return std::make_unique<win::LowLevelHooks>(); }

} // namespace orvane::platform
