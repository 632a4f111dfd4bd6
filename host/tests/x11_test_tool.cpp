// What the host's X11 tests need from the desktop and no stock tool offers:
//   x11_test_tool close WINDOW_ID   the close request a window manager sends on
//                                   Alt+F4 (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   x11_test_tool desktop RRGGBB    paint the desktop in one colour, as a root
//                                   pixmap the compositor shows (_XROOTPMAP_ID)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

int close_request(Display* dpy, const char* id) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(std::strtoul(id, nullptr, 0));
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
    XSync(dpy, False);
    return 0;
}

int desktop(Display* dpy, const char* rgb) {
    const unsigned long v = std::strtoul(rgb[0] == '#' ? rgb + 1 : rgb, nullptr, 16);
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    XColor color{};
    color.red = static_cast<unsigned short>(((v >> 16) & 0xff) * 257);
    color.green = static_cast<unsigned short>(((v >> 8) & 0xff) * 257);
    color.blue = static_cast<unsigned short>((v & 0xff) * 257);
    XAllocColor(dpy, DefaultColormap(dpy, screen), &color);
    const Pixmap pm = XCreatePixmap(dpy, root, 8, 8, static_cast<unsigned>(DefaultDepth(dpy, screen)));
    GC gc = XCreateGC(dpy, pm, 0, nullptr);
    XSetForeground(dpy, gc, color.pixel);
    XFillRectangle(dpy, pm, gc, 0, 0, 8, 8);
    XFreeGC(dpy, gc);
    XSetWindowBackgroundPixmap(dpy, root, pm);
    XClearWindow(dpy, root);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        const Atom a = XInternAtom(dpy, name, False);
        XChangeProperty(dpy, root, a, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pm), 1);
    }
    // The pixmap must outlive this connection.
    XSetCloseDownMode(dpy, RetainPermanent);
    XSync(dpy, False);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "close") != 0 && std::strcmp(argv[1], "desktop") != 0)) {
        std::fprintf(stderr, "usage: %s close WINDOW_ID | desktop RRGGBB\n", argv[0]);
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const int rc = std::strcmp(argv[1], "close") == 0 ? close_request(dpy, argv[2]) : desktop(dpy, argv[2]);
    XCloseDisplay(dpy);
    return rc;
}
