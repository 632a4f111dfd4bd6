#pragma once
// The low-level hooks behind platform::create_input_hook on Windows, and the
// rules they apply, for this folder and its tests.
#include "platform/ptt_hook.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

namespace orvane::platform::win {

// Injected input (SendInput: stream decks, macro tools, remapping software)
// keys the radio like a real key: those tools run as the user, at the
// radio's own integrity level. Input injected by a process of a lower
// integrity level (a sandboxed program) never does: it must not be able to
// open the microphone. The flags are KBDLLHOOKSTRUCT's and MSLLHOOKSTRUCT's.
inline bool accept_keyboard_input(DWORD flags) { return (flags & LLKHF_LOWER_IL_INJECTED) == 0; }
inline bool accept_mouse_input(DWORD flags) { return (flags & LLMHF_LOWER_IL_INJECTED) == 0; }

// Windows removes a low-level hook whose procedure overran
// LowLevelHooksTimeout, and says nothing. The hooks see every keyboard and
// mouse input, so when the session's last input (GetLastInputInfo) is more
// than `grace_ms` newer than the last the hooks saw, they are gone. Tick
// counts wrap after 49.7 days: compared as a signed difference.
inline bool hooks_look_removed(DWORD last_input_tick, DWORD last_seen_tick, DWORD grace_ms) {
    return static_cast<LONG>(last_input_tick - last_seen_tick) > static_cast<LONG>(grace_ms);
}

class LowLevelHooks final : public InputHook {
public:
    void run(InputSink& sink) override;
    void stop() override;
    // Tests: removes the hooks the way Windows does after a timeout, without
    // telling the thread, so the check that puts them back can be seen working.
    void drop_hooks_silently();
    // How many times the hooks were found removed and installed again.
    int reinstalls() const { return reinstalls_.load(std::memory_order_relaxed); }

private:
    // The system id of the "ptt-hook" thread, for PostThreadMessageW.
    std::atomic<DWORD> thread_id_{0};
    // Set by stop; a thread that starts after it ends at once.
    std::atomic<bool> stop_asked_{false};
    std::atomic<int> reinstalls_{0};
};

} // namespace orvane::platform::win
