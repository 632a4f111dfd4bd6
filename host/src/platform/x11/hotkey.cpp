/*
 * Registers system-wide shortcuts as passive key grabs on the X root window and runs a callback
 * once per press. After construction a single listener thread does the work on the display
 * connection: add and remove queue a closure, wake the thread through a pipe and wait for its
 * answer, so the grab list needs no lock. The thread sleeps in poll on the X socket and the pipe,
 * and serves requests before events in each round. Callbacks run on that same thread, so a slow
 * one holds up later presses and requests.
 */
#include "platform/hotkey.h"
#include "platform/request_queue.h"
#include "platform/threads.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::platform {
namespace {

// Xlib's error handler is process-wide: install ours only around our own
// XSync and hand errors of other connections to the handler we replaced.
std::mutex g_handler_lock;
// Set by grab under g_handler_lock. record_error must not take that lock itself: Xlib calls it
// from inside grab's XSync, where the thread already holds it.
Display* g_checked_display = nullptr;
XErrorHandler g_previous_handler = nullptr;
int g_error_code = Success;

int record_error(Display* dpy, XErrorEvent* ev) {
    if (dpy == g_checked_display) {
        // Several lock variants can fail in one batch; the first code is kept as the one to
        // report.
        if (g_error_code == Success) g_error_code = ev->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

KeySym keysym_for(std::string_view key) {
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        // Lowercase names the unshifted keysym, so "K" and "k" both give XK_k.
        const char name[2] = {static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))), 0};
        return XStringToKeysym(name);
    }
    // The function-key keysyms are consecutive: 5 gives XK_F1 + 4, which is XK_F5.
    if (const int n = function_key_number(key)) return static_cast<KeySym>(XK_F1 + (n - 1));
    // NAMED_KEYS, in its order.
    static constexpr KeySym named[] = {
        XK_space,     XK_Tab,       XK_Return,     XK_Escape,      XK_BackSpace,   XK_Delete, XK_Insert,
        XK_Home,      XK_End,       XK_Prior,      XK_Next,        XK_Up,          XK_Down,   XK_Left,
        XK_Right,     XK_grave,     XK_minus,      XK_equal,       XK_comma,       XK_period, XK_slash,
        XK_backslash, XK_semicolon, XK_apostrophe, XK_bracketleft, XK_bracketright};
    // This checks the count only. Reordering NAMED_KEYS without this table would still compile and
    // map names to wrong keys.
    static_assert(std::size(named) == NAMED_KEYS.size());
    const auto k = named_key(key);
    return k ? named[static_cast<std::size_t>(*k)] : NoSymbol;
}

std::string error_text(Display* dpy, int code) {
    char buf[256] = {};
    XGetErrorText(dpy, code, buf, sizeof buf);
    return buf;
}

// Owns the display and both pipe ends, and releases them in the destructor.
class X11Hotkeys final : public GlobalHotkeys {
public:
    X11Hotkeys(Display* dpy, int wake_read, int wake_write)
        : dpy_(dpy), root_(DefaultRootWindow(dpy)), wake_read_(wake_read), wake_write_(wake_write) {
        Bool supported = False;
        // Held keys then repeat as presses only, without synthetic releases.
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        // Started in the body, when all members are constructed, because run uses them at once.
        thread_ = start_named_thread("hotkey", [this] { run(); });
    }

    ~X11Hotkeys() override {
        // The flag has to be set before the wake-up, or the listener could see it still false and
        // go back to sleep for good. The pipe and the display are closed after the join because
        // the thread uses them until it ends.
        stopping_ = true;
        wake();
        thread_.join();
        ::close(wake_read_);
        ::close(wake_write_);
        XCloseDisplay(dpy_);
    }

    Error add(unsigned modifiers, std::string_view key, std::function<void()> on_press) override {
        std::string k(key);
        return call(
            [this, modifiers, k, cb = std::move(on_press)]() mutable { return grab(modifiers, k, std::move(cb)); });
    }

    Error remove(unsigned modifiers, std::string_view key) override {
        std::string k(key);
        return call([this, modifiers, k] { return ungrab(modifiers, k); });
    }

private:
    // mask holds the wanted modifiers without lock bits. down stays true from the first press to
    // the release, so repeats of a held key do not call on_press again.
    struct Grab {
        unsigned keycode;
        unsigned mask;
        std::function<void()> on_press;
        bool down = false;
    };
    // Runs `request` on the listener thread and waits for its answer.
    Error call(RequestQueue::Request request) {
        return requests_.call(std::move(request), [this]() -> Error {
            wake();
            return std::nullopt;
        });
    }

    void wake() {
        const char b = 1;
        (void)!::write(wake_write_, &b, 1);
    }

    // X matches the modifiers of a grab exactly, so a plain Ctrl+K grab would not fire with Caps
    // Lock on. Each shortcut is therefore grabbed once per combination of Caps Lock and Num Lock.
    std::vector<unsigned> lock_variants() {
        unsigned numlock = 0;
        if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
            const KeyCode nl = XKeysymToKeycode(dpy_, XK_Num_Lock);
            // Num Lock has no fixed modifier bit, so it is searched for. Each of the 8 modifiers
            // has max_keypermod slots: with 4 slots, index 18 belongs to modifier 4, giving the
            // bit 1 << 4 = 16. Unused slots hold 0, so a missing Num Lock key (nl is 0) must not
            // be compared.
            for (int m = 0; m < 8 && nl; ++m)
                for (int i = 0; i < map->max_keypermod; ++i)
                    if (map->modifiermap[m * map->max_keypermod + i] == nl) numlock = 1u << m;
            XFreeModifiermap(map);
        }
        std::vector<unsigned> v = {0, LockMask};
        if (numlock) {
            v.push_back(numlock);
            v.push_back(numlock | LockMask);
        }
        return v;
    }

    static unsigned x_mask(unsigned modifiers) {
        unsigned m = 0;
        if (modifiers & HotkeyShift) m |= ShiftMask;
        if (modifiers & HotkeyControl) m |= ControlMask;
        if (modifiers & HotkeyAlt) m |= Mod1Mask;
        if (modifiers & HotkeySuper) m |= Mod4Mask;
        return m;
    }

    Error grab(unsigned modifiers, const std::string& key, std::function<void()> cb) {
        const KeySym sym = keysym_for(key);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
        if (!code) return "no key on this keyboard produces " + key;
        const unsigned mask = x_mask(modifiers);
        // X accepts a repeated grab from the same client without an error, so duplicates have to
        // be found here.
        for (const auto& g : grabs_)
            if (g.keycode == code && g.mask == mask) return std::string("the combination is already registered");
        const auto variants = lock_variants();
        int err = Success;
        {
            std::lock_guard h(g_handler_lock);
            // Flushes out errors of earlier requests while the old handler is still installed, so
            // they are not taken for a failed grab.
            XSync(dpy_, False);
            g_checked_display = dpy_;
            g_error_code = Success;
            g_previous_handler = XSetErrorHandler(record_error);
            for (unsigned v : variants) XGrabKey(dpy_, code, mask | v, root_, True, GrabModeAsync, GrabModeAsync);
            // XGrabKey gets no reply, and its errors arrive later. Only after this sync is
            // g_error_code final for all variants.
            XSync(dpy_, False);
            err = g_error_code;
            if (err != Success) {
                // Release the variants that did succeed; they are ours.
                for (unsigned v : variants) XUngrabKey(dpy_, code, mask | v, root_);
                XSync(dpy_, False);
            }
            XSetErrorHandler(g_previous_handler);
            g_checked_display = nullptr;
        }
        if (err == BadAccess) return std::string("the key combination is held by another program (BadAccess)");
        if (err != Success) return error_text(dpy_, err);
        grabs_.push_back({code, mask, std::move(cb)});
        return std::nullopt;
    }

    Error ungrab(unsigned modifiers, const std::string& key) {
        const KeySym sym = keysym_for(key);
        // A key that cannot be resolved gives code 0, which grab never stores, so the loop finds
        // nothing and the call reports it as not registered.
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
        const unsigned mask = x_mask(modifiers);
        for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
            if (it->keycode != code || it->mask != mask) continue;
            for (unsigned v : lock_variants()) XUngrabKey(dpy_, code, mask | v, root_);
            XSync(dpy_, False);
            grabs_.erase(it);
            return std::nullopt;
        }
        return std::string("the combination is not registered");
    }

    void handle(const XEvent& ev) {
        if (ev.type != KeyPress && ev.type != KeyRelease) return;
        // Lock bits are left out of the comparison: Ctrl+K with Caps Lock and Num Lock on may
        // arrive as 4 + 2 + 16 = 22, and masking leaves 4, the stored mask.
        const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
        for (auto& g : grabs_) {
            if (g.keycode != ev.xkey.keycode) continue;
            // A release counts whatever modifiers are held, since the user may let go of Ctrl
            // before the key.
            if (ev.type == KeyRelease) {
                g.down = false;
                continue;
            }
            if ((ev.xkey.state & relevant) != g.mask || g.down) continue;
            g.down = true;
            if (g.on_press) g.on_press();
        }
    }

    void run() {
        while (!stopping_.load()) {
            requests_.run_pending();
            // The syncs in a request can move events from the socket into Xlib's own queue, where
            // poll does not see them. They have to be drained after the requests and before
            // sleeping.
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                // One read may take several wake-up bytes. It comes before the next run_pending,
                // so a request queued in between is still picked up.
                char buf[64];
                (void)!::read(wake_read_, buf, sizeof buf);
            }
        }
        requests_.close("the hotkey listener has stopped");
    }

    Display* dpy_;
    Window root_;
    int wake_read_, wake_write_;
    std::vector<Grab> grabs_; // listener thread only
    RequestQueue requests_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<GlobalHotkeys> create_global_hotkeys(std::string* error) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        if (error) *error = "cannot open the X display";
        return nullptr;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        if (error) *error = std::strerror(errno);
        XCloseDisplay(dpy);
        return nullptr;
    }
    // From here the object owns the display and both descriptors; the failure paths above clean up
    // themselves.
    return std::make_unique<X11Hotkeys>(dpy, fds[0], fds[1]);
}

} // namespace orvane::platform
