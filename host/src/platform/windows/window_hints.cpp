#include "platform/window_hints.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::platform {
namespace {

bool change_ex_style(NativeWindow window, LONG_PTR add, LONG_PTR remove) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
    if (!hwnd || !IsWindow(hwnd)) return false;
    SetLastError(0);
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) return false;
    const LONG_PTR wanted = (style | add) & ~remove;
    if (wanted == style) return true;
    SetLastError(0);
    if (SetWindowLongPtrW(hwnd, GWL_EXSTYLE, wanted) == 0 && GetLastError() != 0) return false;
    // Cached frame data is refreshed only by SetWindowPos.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return true;
}

} // namespace

// A tool window gets no taskbar button, unless it is also an app window.
bool skip_taskbar(void*, NativeWindow window) { return change_ex_style(window, WS_EX_TOOLWINDOW, WS_EX_APPWINDOW); }

// Qt's WA_ShowWithoutActivating covers the show only; a click would still
// activate the window and take the keyboard from the game.
bool never_activate(void*, NativeWindow window) { return change_ex_style(window, WS_EX_NOACTIVATE, 0); }

// A topmost window stays above full-screen windows by itself.
bool topmost_must_be_unmanaged() { return false; }
std::unique_ptr<StackingGuard> create_stacking_guard(std::string*) { return nullptr; }

} // namespace orvane::platform
