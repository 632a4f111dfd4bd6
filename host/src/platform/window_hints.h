#pragma once
// Window-system hints Qt has no flag for. Implemented per platform.
#include "platform/native_window.h"

#include <memory>
#include <string>

namespace orvane::platform {

// Keeps a top-level window out of the taskbar and pager; call it again after
// every show (window managers drop the state when a window is hidden).
// display is the platform's connection (an X11 Display*; unused on Windows).
// Returns false when the hint could not be set.
bool skip_taskbar(void* display, NativeWindow window);

// Keeps a top-level window from ever becoming the active window, also when it
// is clicked, so the game keeps the keyboard (Windows: WS_EX_NOACTIVATE; X11:
// the input hint off, no WM_TAKE_FOCUS, a user time of 0). Call it again
// after every show. False when the hint could not be set.
bool never_activate(void* display, NativeWindow window);

// Whether a window kept above all others has to be one no window manager
// manages, watched by a StackingGuard (X11: window managers stack a focused
// full-screen window above every "above" window they manage). False on
// Windows, where a topmost window stays above a full-screen one by itself.
bool topmost_must_be_unmanaged();

// Keeps one window that no window manager manages (X11: override-redirect)
// above every window a window manager does manage, a focused full-screen one
// included: whenever the stacking order changes and such a window stands above
// it, it is raised again. Windows other programs leave unmanaged themselves
// (menus, tooltips, screen lockers) are never fought. It has its own
// connection, read on the owner's event loop: call dispatch() whenever fd()
// is readable. Event-loop thread only.
class StackingGuard {
public:
    virtual ~StackingGuard() = default;
    virtual int fd() const = 0;
    // The window to keep on top (a new native window after a re-creation);
    // checked at once. A window that is not mapped is left alone.
    virtual void keep_on_top(NativeWindow window) = 0;
    // Reads what arrived and raises the window if it is covered. False once
    // the connection is lost: stop watching fd().
    virtual bool dispatch() = 0;
};

// None where the system keeps a topmost window above full-screen windows by
// itself (Windows), or when the display cannot be opened (`why` says so).
std::unique_ptr<StackingGuard> create_stacking_guard(std::string* why = nullptr);

} // namespace orvane::platform
