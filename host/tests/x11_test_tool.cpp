// What the host's X11 tests need from the desktop and no stock tool offers:
//   x11_test_tool close WINDOW_ID   the close request a window manager sends on
//                                   Alt+F4 (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   x11_test_tool desktop RRGGBB    paint the desktop in one colour, as a root
//                                   pixmap the compositor shows (_XROOTPMAP_ID)
//   x11_test_tool game RRGGBB       a stand-in for a game: an ordinary window in
//                                   one colour that asks the window manager for
//                                   full screen and takes the focus; prints
//                                   "ready ID" once it covers the screen, then
//                                   "press X Y" (root coordinates), "key CODE",
//                                   "focus in" and "focus out" as they happen
//   x11_test_tool stacking ID...    for each window, where its top-level window
//                                   stands among the root's children (0 is the
//                                   bottom), or -1 when it has none
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

XColor colour(Display* dpy, const char* rgb) {
    const unsigned long v = std::strtoul(rgb[0] == '#' ? rgb + 1 : rgb, nullptr, 16);
    XColor color{};
    color.red = static_cast<unsigned short>(((v >> 16) & 0xff) * 257);
    color.green = static_cast<unsigned short>(((v >> 8) & 0xff) * 257);
    color.blue = static_cast<unsigned short>((v & 0xff) * 257);
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &color);
    return color;
}

int desktop(Display* dpy, const char* rgb) {
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const XColor color = colour(dpy, rgb);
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

int game(Display* dpy, const char* rgb) {
    const int screen = DefaultScreen(dpy);
    const int sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = colour(dpy, rgb).pixel;
    attrs.event_mask = ButtonPressMask | KeyPressMask | FocusChangeMask | StructureNotifyMask;
    // Mapped small, as games are before they switch: the window manager makes it full screen.
    const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 100, 100, 640, 480, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, win, "orvane-test-game");
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    XSetWMHints(dpy, win, &hints);
    Atom protocols[] = {XInternAtom(dpy, "WM_DELETE_WINDOW", False)};
    XSetWMProtocols(dpy, win, protocols, 1);
    const Atom fullscreen = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&fullscreen), 1);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    bool mapped = false, ready = false;
    int width = 0, height = 0;
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
        case MapNotify:
            mapped = true;
            std::printf("mapped\n");
            if (width != sw || height != sh) {
                // Ask again the way a mapped window does, as games do when they switch: a window
                // manager that missed the state set before mapping still gets the request.
                XEvent req{};
                req.xclient.type = ClientMessage;
                req.xclient.window = win;
                req.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
                req.xclient.format = 32;
                req.xclient.data.l[0] = 1; // add
                req.xclient.data.l[1] = static_cast<long>(fullscreen);
                req.xclient.data.l[3] = 1; // from an application
                XSendEvent(dpy, RootWindow(dpy, screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
                           &req);
            }
            break;
        case ConfigureNotify:
            width = ev.xconfigure.width;
            height = ev.xconfigure.height;
            std::printf("size %d %d\n", width, height); // for a test that waits in vain
            break;
        case ButtonPress:
            std::printf("press %d %d\n", ev.xbutton.x_root, ev.xbutton.y_root);
            break;
        case KeyPress:
            std::printf("key %u\n", ev.xkey.keycode);
            break;
        case FocusIn:
        case FocusOut:
            // The pointer's own focus changes are not the window's.
            if (ev.xfocus.detail != NotifyPointer && ev.xfocus.mode != NotifyGrab && ev.xfocus.mode != NotifyUngrab)
                std::printf("focus %s\n", ev.type == FocusIn ? "in" : "out");
            break;
        case ClientMessage:
            return 0; // the close request
        default:
            break;
        }
        if (!ready && mapped && width == sw && height == sh) {
            ready = true;
            std::printf("ready 0x%lx\n", win);
        }
        std::fflush(stdout);
    }
}

int stacking(Display* dpy, int count, char** ids) {
    const Window root = DefaultRootWindow(dpy);
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root_return, &parent, &children, &n)) return 1;
    for (int i = 0; i < count; ++i) {
        Window w = static_cast<Window>(std::strtoul(ids[i], nullptr, 0));
        // Up to the root's child: the window manager's frame, or the window itself.
        for (;;) {
            Window r = 0, p = 0, *kids = nullptr;
            unsigned k = 0;
            if (!XQueryTree(dpy, w, &r, &p, &kids, &k)) {
                w = None;
                break;
            }
            if (kids) XFree(kids);
            if (p == root || p == None) break;
            w = p;
        }
        long at = -1;
        for (unsigned j = 0; j < n; ++j)
            if (children[j] == w) at = static_cast<long>(j);
        std::printf("%s%ld", i ? " " : "", at);
    }
    std::printf("\n");
    if (children) XFree(children);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool known =
        argc >= 3 && (std::strcmp(argv[1], "stacking") == 0 ||
                      (argc == 3 && (std::strcmp(argv[1], "close") == 0 || std::strcmp(argv[1], "desktop") == 0 ||
                                     std::strcmp(argv[1], "game") == 0)));
    if (!known) {
        std::fprintf(stderr, "usage: %s close WINDOW_ID | desktop RRGGBB | game RRGGBB | stacking WINDOW_ID...\n",
                     argv[0]);
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int rc = 0;
    if (std::strcmp(argv[1], "close") == 0) rc = close_request(dpy, argv[2]);
    else if (std::strcmp(argv[1], "desktop") == 0) rc = desktop(dpy, argv[2]);
    else if (std::strcmp(argv[1], "game") == 0) rc = game(dpy, argv[2]);
    else rc = stacking(dpy, argc - 2, argv + 2);
    XCloseDisplay(dpy);
    return rc;
}
