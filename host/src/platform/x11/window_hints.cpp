#include "platform/window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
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

bool never_activate(void* display, NativeWindow handle) {
    auto* dpy = static_cast<Display*>(display);
    const auto window = static_cast<::Window>(handle);
    if (!dpy || !window) return false;
    // ICCCM's "no input" model: the input hint off and no WM_TAKE_FOCUS (which
    // Qt always offers), so a window manager never hands it the focus.
    XWMHints hints{};
    if (XWMHints* old = XGetWMHints(dpy, window)) {
        hints = *old;
        XFree(old);
    }
    hints.flags |= InputHint;
    hints.input = False;
    XSetWMHints(dpy, window, &hints);
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(dpy, window, &protocols, &count) && protocols) {
        const Atom take_focus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
        std::vector<Atom> kept;
        for (int i = 0; i < count; ++i)
            if (protocols[i] != take_focus) kept.push_back(protocols[i]);
        if (static_cast<int>(kept.size()) != count)
            XSetWMProtocols(dpy, window, kept.data(), static_cast<int>(kept.size()));
        XFree(protocols);
    }
    // EWMH: a user time of 0 means "do not activate on map".
    const long zero = 0;
    XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero), 1);
    XFlush(dpy);
    return true;
}

namespace {

// On its own XCB connection: errors come back as values there, never through
// Xlib's process-wide handler, and a window that vanished between two
// requests is simply skipped.
class X11StackingGuard final : public StackingGuard {
public:
    X11StackingGuard(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
        // Every map, restack, move and reparent of a top-level window.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    ~X11StackingGuard() override { xcb_disconnect(c_); }

    int fd() const override { return xcb_get_file_descriptor(c_); }

    void keep_on_top(NativeWindow window) override {
        window_ = static_cast<xcb_window_t>(window);
        check();
        (void)dispatch();
    }

    bool dispatch() override {
        // A raise (ours included) brings new events; a handful of rounds settles it.
        for (int round = 0; round < 4; ++round) {
            bool restacked = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                switch (ev->response_type & 0x7f) {
                case XCB_CONFIGURE_NOTIFY:
                case XCB_MAP_NOTIFY:
                case XCB_CIRCULATE_NOTIFY:
                case XCB_REPARENT_NOTIFY:
                    restacked = true;
                    break;
                default: // errors of the raise (the window is gone) and the rest
                    break;
                }
                std::free(ev);
            }
            if (!restacked) break;
            check();
        }
        return !xcb_connection_has_error(c_);
    }

private:
    // When the window is mapped and mapped windows a window manager manages
    // (not override-redirect) stand above it, puts it right above the highest
    // of them: unmanaged windows above that (menus, a screen locker) stay above.
    void check() {
        if (!window_ || xcb_connection_has_error(c_)) return;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        const int n = xcb_query_tree_children_length(tree);
        // Bottom to top: the window itself, then everything above it.
        std::vector<xcb_window_t> above;
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (int i = 0; i < n; ++i) {
            if (above.empty() && kids[i] != window_) continue;
            above.push_back(kids[i]);
            cookies.push_back(xcb_get_window_attributes(c_, kids[i]));
        }
        std::free(tree);
        bool mapped = false;
        xcb_window_t highest_managed = 0;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            xcb_generic_error_t* err = nullptr;
            xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c_, cookies[i], &err);
            std::free(err);
            if (!a) continue; // gone meanwhile
            const bool viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
            if (i == 0) mapped = viewable;
            else if (viewable && !a->override_redirect) highest_managed = above[i];
            std::free(a);
        }
        if (!mapped || !highest_managed || !may_raise()) return;
        // A sibling that went away meanwhile makes this fail, harmlessly (the
        // error is read and dropped with the events).
        const uint32_t values[] = {highest_managed, XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        xcb_flush(c_);
    }

    // A window manager that raises its window again whenever ours rises
    // would make an endless exchange: at most kMaxRaises a second.
    bool may_raise() {
        constexpr int kMaxRaises = 20;
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= std::chrono::seconds(1)) {
            window_start_ = now;
            raises_ = 0;
        }
        return ++raises_ <= kMaxRaises;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t window_ = 0;
    std::chrono::steady_clock::time_point window_start_{};
    int raises_ = 0;
};

} // namespace

bool topmost_must_be_unmanaged() { return true; }

std::unique_ptr<StackingGuard> create_stacking_guard(std::string* why) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        if (why) *why = "cannot open the X display";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        if (why) *why = "the X display has no such screen";
        return nullptr;
    }
    return std::make_unique<X11StackingGuard>(c, it.data->root);
}

} // namespace orvane::platform
