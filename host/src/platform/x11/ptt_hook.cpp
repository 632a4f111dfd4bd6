// Global push-to-talk input on X11: XInput2 raw key and button events from
// the root window, on a Display of this thread's own. Raw events reach us
// whatever window has the focus (and during other clients' grabs) and are
// never consumed, so the key still reaches the focused program.
#include "platform/ptt_hook.h"

#include "platform/x11/keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <string>

namespace orvane::platform {
namespace {

void install_failed(const std::string& detail) {
    std::fprintf(stderr, "[ptt] XInput2 install failed: %s\n", detail.c_str());
    std::fflush(stderr);
}

// Feeds one raw event to the sink. Keys that are up are remembered so a
// release without its press (xdotool's Caps_Lock does that) is ignored.
class RawInput {
public:
    RawInput(Display* display, InputSink& sink) : display_(display), sink_(sink) {}

    void handle(int evtype, const XIRawEvent& raw) {
        const auto detail = static_cast<unsigned>(raw.detail);
        switch (evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            if (detail >= keys_down_.size()) return;
            const bool down = evtype == XI_RawKeyPress;
            if (!down && !keys_down_[detail]) return;
            keys_down_[detail] = down;
            // Group 0, level 0: the key itself, whatever modifiers are held.
            const auto keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(detail), 0, 0);
            const std::uint32_t vk = keysym_to_vk(keysym);
            if (vk == 0) return;
            if (down) {
                sink_.on_key_down(vk, 0);
            } else {
                sink_.on_key_up(vk, 0);
            }
            break;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
            const std::uint32_t side = x_button_to_side_button(detail);
            if (side == 0) return;
            const bool down = evtype == XI_RawButtonPress;
            if (!down && !buttons_down_[side]) return;
            buttons_down_[side] = down;
            if (down) {
                sink_.on_side_button_down(side);
            } else {
                sink_.on_side_button_up(side);
            }
            break;
        }
        default:
            break;
        }
    }

private:
    Display* display_;
    InputSink& sink_;
    std::bitset<256> keys_down_;
    std::bitset<3> buttons_down_;
};

class XInputHook final : public InputHook {
public:
    // The wake pipe: stop writes a byte, the thread's poll sees it. Made
    // before the thread starts, so a stop that comes first is not lost.
    XInputHook() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~XInputHook() override {
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void run(InputSink& sink) override;

    void stop() override {
        if (wake_[1] < 0) return;
        const char byte = 1;
        // Full pipe: the thread is already waking.
        [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
    }

private:
    int wake_[2] = {-1, -1};
};

void XInputHook::run(InputSink& sink) {
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        install_failed("cannot open the X display");
        return;
    }
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) {
        install_failed("the X server has no XInputExtension");
        XCloseDisplay(display);
        return;
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success) {
        install_failed("the X server offers XInput " + std::to_string(major) + "." + std::to_string(minor) +
                       ", 2.2 is needed");
        XCloseDisplay(display);
        return;
    }
    if (wake_[0] < 0) {
        install_failed("no wake pipe");
        XCloseDisplay(display);
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);

    RawInput input(display, sink);
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Drain what Xlib already read before sleeping in poll.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
            if (XGetEventData(display, cookie)) {
                input.handle(cookie->evtype, *static_cast<const XIRawEvent*>(cookie->data));
                XFreeEventData(display, cookie);
            }
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break; // the X server went away
    }
    XCloseDisplay(display);
}

} // namespace

std::unique_ptr<InputHook> create_input_hook() { return std::make_unique<XInputHook>(); }

} // namespace orvane::platform
