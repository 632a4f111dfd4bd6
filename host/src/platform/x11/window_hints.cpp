#include "platform/window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace orvane::platform {

bool skip_taskbar(void* display, NativeWindow handle) {
    auto* dpy = static_cast<Display*>(display);
    const auto window = static_cast<::Window>(handle);
    if (!dpy || !window) return false;
    const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    const Atom wanted[] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                           XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
    // Keep whatever states are already asked for (Qt adds "above" on map).
    std::vector<Atom> atoms;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == XA_ATOM && format == 32) {
            const auto* existing = reinterpret_cast<const Atom*>(data);
            atoms.assign(existing, existing + count);
        }
        XFree(data);
    }
    for (Atom a : wanted) {
        bool present = false;
        for (Atom b : atoms) present = present || a == b;
        if (!present) atoms.push_back(a);
    }
    XChangeProperty(dpy, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    // A mapped window's state belongs to the window manager: ask it instead.
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, window, &attrs) && attrs.map_state != IsUnmapped) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = state;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 1; // _NET_WM_STATE_ADD
        ev.xclient.data.l[1] = static_cast<long>(wanted[0]);
        ev.xclient.data.l[2] = static_cast<long>(wanted[1]);
        ev.xclient.data.l[3] = 1; // from a normal application
        XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    }
    XFlush(dpy);
    return true;
}

// Qt's WA_ShowWithoutActivating and the window's input hint already ask the
// window manager; X11 has nothing a client can set beyond that.
bool never_activate(void*, NativeWindow handle) { return handle != NativeWindow{}; }

} // namespace orvane::platform
