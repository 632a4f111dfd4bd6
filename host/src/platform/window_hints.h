#pragma once
// Window-system hints Qt has no flag for. Implemented per platform.
#include "platform/native_window.h"

namespace orvane::platform {

// Keeps a top-level window out of the taskbar and pager; call it again after
// every show (window managers drop the state when a window is hidden).
// display is the platform's connection (an X11 Display*; unused on Windows).
// Returns false when the hint could not be set.
bool skip_taskbar(void* display, NativeWindow window);

// Keeps a top-level window from ever becoming the active window, also when it
// is clicked, so the game keeps the keyboard (Windows: WS_EX_NOACTIVATE). Call
// it again after every show. False when the hint could not be set.
bool never_activate(void* display, NativeWindow window);

} // namespace orvane::platform
