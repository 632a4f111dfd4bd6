// A window that stands in for the game under the overlay: it covers the
// given area, stays at the bottom of the stack and prints every button press
// as "press X Y" (root coordinates) on standard output.
//   window_recorder X Y WIDTH HEIGHT
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetWindowAttributes attrs{};
    // Unmanaged, so it sits exactly where asked; lowered below everything.
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
    attrs.event_mask = ButtonPressMask | StructureNotifyMask;
    const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), std::atoi(argv[1]), std::atoi(argv[2]),
                                     static_cast<unsigned>(std::atoi(argv[3])),
                                     static_cast<unsigned>(std::atoi(argv[4])), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, win, "orvane-test-recorder");
    XMapWindow(dpy, win);
    XLowerWindow(dpy, win);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify) {
            XLowerWindow(dpy, win);
            XSync(dpy, False);
            std::printf("ready\n");
        } else if (ev.type == ButtonPress) {
            std::printf("press %d %d\n", ev.xbutton.x_root, ev.xbutton.y_root);
        }
        std::fflush(stdout);
    }
}
