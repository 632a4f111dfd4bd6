#pragma once
// Window-system hints Qt has no flag for. Implemented per platform.

namespace orvane::platform {

// Keeps a top-level window out of the taskbar and pager; call it again after
// every show (window managers drop the state when a window is hidden).
// display is the platform's connection (an X11 Display*), window its id.
// Returns false when the hint could not be set.
bool skip_taskbar(void* display, unsigned long window);

} // namespace orvane::platform
