#include "platform/click_through.h"
#include "platform/windows/text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace orvane::platform {

bool input_region_is_exact() { return false; }

bool cursor_position(int& x, int& y, bool* primary_down) {
    POINT p{};
    if (!GetCursorPos(&p)) return false;
    x = p.x;
    y = p.y;
    // The primary button is the right one for a left-handed user.
    if (primary_down) *primary_down = GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) < 0;
    return true;
}

// Windows has no input shape on layered windows: WS_EX_TRANSPARENT passes
// every click through, so a rectangle takes input on the whole window and the
// cursor poll switches the style as the cursor crosses the rectangle. Clicks
// pass a top-level window only when it is also layered.
Error set_input_region(void*, NativeWindow window, const InputRegion& region) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
    if (!hwnd || !IsWindow(hwnd)) return std::string("the window has no native handle yet");
    SetLastError(0);
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) return "GetWindowLongPtrW failed: " + win::system_error_text(GetLastError());
    const bool layering = region.kind == InputRegion::Kind::Empty && !(style & WS_EX_LAYERED);
    const LONG_PTR wanted = region.kind == InputRegion::Kind::Empty ? (style | WS_EX_TRANSPARENT | WS_EX_LAYERED)
                                                                    : (style & ~LONG_PTR(WS_EX_TRANSPARENT));
    if (wanted == style) return std::nullopt;
    SetLastError(0);
    if (SetWindowLongPtrW(hwnd, GWL_EXSTYLE, wanted) == 0 && GetLastError() != 0)
        return "SetWindowLongPtrW failed: " + win::system_error_text(GetLastError());
    // A window made layered here is drawn only once it has its attributes:
    // fully opaque, so it looks as before. A window its owner made layered
    // keeps the owner's (who may draw it with UpdateLayeredWindow, which
    // attributes set here would stop).
    if (layering && !SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA)) {
        const DWORD code = GetLastError();
        SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style);
        return "SetLayeredWindowAttributes failed: " + win::system_error_text(code);
    }
    return std::nullopt;
}

} // namespace orvane::platform
