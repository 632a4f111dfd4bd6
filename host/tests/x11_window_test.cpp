// The X11 window hints against a real X server without a window manager
// (scripts/with-display with ORVANE_BARE_DISPLAY): there the test alone decides
// the stacking order, so each case sets up exactly the order it is about.
#include "platform/window_hints.h"

// Before Xlib, whose None and Success are macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane::platform;
using namespace std::chrono_literals;

class X11WindowHints : public ::testing::Test {
protected:
    // One connection for the whole run: a server whose last client leaves
    // resets, and refuses connections while it does.
    static void SetUpTestSuite() { dpy_ = XOpenDisplay(nullptr); }
    void SetUp() override {
        ASSERT_NE(dpy_, nullptr) << "run under scripts/with-display";
        std::string why;
        guard_ = create_stacking_guard(&why);
        ASSERT_NE(guard_, nullptr) << why;
    }
    void TearDown() override {
        guard_.reset();
        for (const auto& [w, name] : names_) XDestroyWindow(dpy_, w);
        XSync(dpy_, False);
    }

    // A mapped 100x100 window on top of the stack, named for the order.
    Window make(const std::string& name, bool override_redirect, bool map = true) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = override_redirect;
        const Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect, &attrs);
        names_[w] = name;
        if (map) XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return w;
    }

    // Lets the guard read and answer until nothing happens for 150 ms.
    void settle() {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{guard_->fd(), POLLIN, 0};
            if (::poll(&p, 1, 150) <= 0) return;
            ASSERT_TRUE(guard_->dispatch());
            XSync(dpy_, False);
        }
    }

    // This test's windows among the root's children, bottom to top.
    std::string order() {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n);
        std::string out;
        for (unsigned i = 0; i < n; ++i) {
            auto it = names_.find(kids[i]);
            if (it != names_.end()) out += (out.empty() ? "" : " ") + it->second;
        }
        if (kids) XFree(kids);
        return out;
    }

    void put_above(Window w, Window sibling) {
        XWindowChanges c{};
        c.sibling = sibling;
        c.stack_mode = Above;
        XConfigureWindow(dpy_, w, CWSibling | CWStackMode, &c);
        XSync(dpy_, False);
    }

    static inline Display* dpy_ = nullptr;
    std::unique_ptr<StackingGuard> guard_;
    std::map<Window, std::string> names_;
};

TEST_F(X11WindowHints, RaisesTheRadioRightAboveManagedWindowsAndNeverAboveUnmanagedOnes) {
    const Window radio = make("radio", true);
    const Window locker = make("locker", true); // a screen locker, a menu: unmanaged, above
    guard_->keep_on_top(NativeWindow{radio});
    settle();
    EXPECT_EQ(order(), "radio locker") << "raised above an unmanaged window";

    const Window game = make("game", false); // a new managed window goes on top
    settle();
    EXPECT_EQ(order(), "locker game radio");

    // Restacked between the radio and the locker: the radio goes right above
    // it, still under the locker.
    put_above(locker, radio);
    put_above(game, radio);
    ASSERT_EQ(order(), "radio game locker");
    settle();
    EXPECT_EQ(order(), "game radio locker");

    // An unmapped radio stays where it is; mapped again, it rises.
    XUnmapWindow(dpy_, radio);
    XRaiseWindow(dpy_, locker);
    put_above(game, locker);
    settle();
    EXPECT_EQ(order(), "radio locker game");
    XMapWindow(dpy_, radio);
    XSync(dpy_, False);
    settle();
    EXPECT_EQ(order(), "locker game radio");

    // An unmapped managed window above it is no reason to rise.
    const Window hidden = make("hidden", false, false);
    settle();
    EXPECT_EQ(order(), "locker game radio hidden");
    (void)hidden;
    (void)game;
}

TEST_F(X11WindowHints, AWindowThatAlwaysComesBackOnTopIsFoughtAtMostTwentyTimesASecond) {
    const Window radio = make("radio", true);
    const Window fighter = make("fighter", false);
    XSelectInput(dpy_, radio, StructureNotifyMask);
    XSync(dpy_, False);
    guard_->keep_on_top(NativeWindow{radio});
    int raises = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1500ms) {
        pollfd p{guard_->fd(), POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            ASSERT_TRUE(guard_->dispatch());
        }
        XSync(dpy_, False);
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ConfigureNotify && ev.xconfigure.window == radio) {
                ++raises;
                XRaiseWindow(dpy_, fighter); // and back on top at once
            }
        }
    }
    // 1.5 s spans at most two of the guard's one-second windows.
    EXPECT_GE(raises, 20);
    EXPECT_LE(raises, 40);
}

TEST(StackingGuard, WithoutAnXServerThereIsNoneAndItSaysWhy) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::setenv("DISPLAY", ":orvane-none", 1);
    std::string why;
    EXPECT_EQ(create_stacking_guard(&why), nullptr);
    EXPECT_EQ(why, "cannot open the X display");
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

// A window that never takes the focus: the input hint off, no WM_TAKE_FOCUS
// among the protocols Qt offers, a user time of 0; the others are kept.
TEST_F(X11WindowHints, NeverActivateLeavesNoWayToTheFocus) {
    const Window w = make("radio", false);
    Atom offered[] = {XInternAtom(dpy_, "WM_DELETE_WINDOW", False), XInternAtom(dpy_, "WM_TAKE_FOCUS", False),
                      XInternAtom(dpy_, "_NET_WM_PING", False)};
    XSetWMProtocols(dpy_, w, offered, 3);
    XWMHints asked{};
    asked.flags = InputHint | StateHint;
    asked.input = True;
    asked.initial_state = NormalState;
    XSetWMHints(dpy_, w, &asked);
    ASSERT_TRUE(never_activate(dpy_, NativeWindow{w}));
    EXPECT_FALSE(never_activate(dpy_, NativeWindow{}));

    XWMHints* hints = XGetWMHints(dpy_, w);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    EXPECT_EQ(hints->initial_state, NormalState);
    XFree(hints);
    Atom* protocols = nullptr;
    int count = 0;
    ASSERT_TRUE(XGetWMProtocols(dpy_, w, &protocols, &count));
    std::vector<Atom> kept(protocols, protocols + count);
    XFree(protocols);
    EXPECT_EQ(kept, (std::vector<Atom>{offered[0], offered[2]}));
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_USER_TIME", False), 0, 1, False, AnyPropertyType,
                                 &type, &format, &n, &after, &data),
              Success);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(*reinterpret_cast<long*>(data), 0);
    XFree(data);
}

} // namespace
