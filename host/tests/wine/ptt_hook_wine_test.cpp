// The Windows hook layer under Wine: starts the engine with the hook thread,
// injects keys and side buttons with SendInput, checks the events the emitter
// delivers from the queue, then stops the thread with Engine::stop_hook. Prints one line per check; exits 1
// on any failure.
#include "platform/ptt_hook.h"
#include "ptt/engine.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace orvane::ptt;
using namespace std::chrono_literals;

namespace {

// Drives synthetic input through the engine in a fixed sequence and compares the text of the
// resulting events with exact expected lists. The engine's callback appends each event to a
// shared, mutex-guarded list. After each batch of input, main waits for that list to go quiet,
// takes its contents and compares them. The steps depend on order: the binding and capture mode
// set by one step stay in force for the next, and the stop comes last.
int failures = 0;
std::mutex delivered_lock;
// One entry per event: the name, a space, then the payload's JSON, so an event with a null payload
// ends in "null".
std::vector<std::string> delivered;

void key(WORD vk, bool down, WORD scan = 0) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &in, sizeof in);
}

void mouse(DWORD flags, DWORD data = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    in.mi.mouseData = data;
    SendInput(1, &in, sizeof in);
}

void tap(WORD vk, WORD scan = 0) {
    key(vk, true, scan);
    key(vk, false, scan);
}

// Collects what arrives until nothing more comes for a while.
std::vector<std::string> collect(std::chrono::milliseconds quiet = 300ms) {
    // Starting from 0 makes events delivered before the call count as news at the first poll. Each
    // growth restarts the wait: with 300 ms of quiet, an event at 120 ms puts the return at about
    // 420 ms.
    std::size_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(delivered_lock);
        if (delivered.size() != seen) {
            seen = delivered.size();
            last = std::chrono::steady_clock::now();
        }
    }
    std::lock_guard lock(delivered_lock);
    // Taking the list also empties it, so the next check sees only its own events.
    return std::exchange(delivered, {});
}

// Order and duplicates count: a repeated press or a release ahead of its press fails.
void check(const char* what, const std::vector<std::string>& got, const std::vector<std::string>& want) {
    const bool ok = got == want;
    if (!ok) ++failures;
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) {
        std::printf("  got:");
        for (const auto& s : got) std::printf(" [%s]", s.c_str());
        std::printf("\n  want:");
        for (const auto& s : want) std::printf(" [%s]", s.c_str());
        std::printf("\n");
    }
    // Flushed per check, so the results so far survive a later hang or crash.
    std::fflush(stdout);
}

} // namespace

int main() {
    Engine e;
    e.start(
        [](std::string_view name, const Json& payload) -> std::optional<std::string> {
            std::lock_guard lock(delivered_lock);
            delivered.push_back(std::string(name) + " " + payload.dump());
            return std::nullopt;
        },
        orvane::platform::ptt_input_hook());

    // The hooks are live once a tap of T comes through.
    bool live = false;
    // Up to 100 taps, each followed by at least 100 ms of quiet: about ten seconds before giving
    // up.
    for (int i = 0; i < 100 && !live; ++i) {
        tap('T');
        live = !collect(100ms).empty();
    }
    if (!live) {
        std::printf("FAIL: no event reached the queue; hooks not installed?\n");
        return 1;
    }
    // Drops stragglers from the last warm-up tap, which would otherwise land in the first check.
    collect();

    // Compared as text, so the payload must dump "kind" before "code"; 84 is 'T'.
    const std::string T = R"({"kind":"key","code":84})";
    key('T', true);
    key('T', true); // auto-repeat
    key('T', true);
    key('T', false);
    check("held T: one press, one release", collect(), {"ptt://press " + T, "ptt://release " + T});

    key(VK_LCONTROL, true);
    tap('T');
    key(VK_LCONTROL, false);
    check("Ctrl+T still keys", collect(), {"ptt://press " + T, "ptt://release " + T});

    tap('A');
    tap(VK_INSERT);
    mouse(MOUSEEVENTF_LEFTDOWN);
    mouse(MOUSEEVENTF_LEFTUP);
    mouse(MOUSEEVENTF_RIGHTDOWN);
    mouse(MOUSEEVENTF_RIGHTUP);
    mouse(MOUSEEVENTF_MIDDLEDOWN);
    mouse(MOUSEEVENTF_MIDDLEUP);
    // Silent only while T is the binding; the same button is bound further down.
    mouse(MOUSEEVENTF_XDOWN, XBUTTON1);
    mouse(MOUSEEVENTF_XUP, XBUTTON1);
    check("other keys and buttons: nothing", collect(), {});

    // Two downs before one up stand for a held key: one toggle, and none on release.
    key(VK_RSHIFT, true, 0x36);
    key(VK_RSHIFT, true, 0x36);
    key(VK_RSHIFT, false, 0x36);
    key(VK_LSHIFT, true, 0x2A);
    key(VK_LSHIFT, false, 0x2A);
    check("Right Shift toggles once per press, Left Shift never", collect(), {"overlay://toggle null"});

    for (DWORD button : {DWORD{XBUTTON1}, DWORD{XBUTTON2}}) {
        if (auto err = e.set_ptt_binding(Binding{InputKind::Mouse, button})) {
            std::printf("FAIL: %s\n", err->c_str());
            ++failures;
        }
        const std::string b = R"({"kind":"mouse","code":)" + std::to_string(button) + "}";
        // Both side buttons are clicked in each round, so the unbound one must stay silent.
        mouse(MOUSEEVENTF_XDOWN, XBUTTON1);
        mouse(MOUSEEVENTF_XUP, XBUTTON1);
        mouse(MOUSEEVENTF_XDOWN, XBUTTON2);
        mouse(MOUSEEVENTF_XUP, XBUTTON2);
        check(button == XBUTTON1 ? "side button 1 bound" : "side button 2 bound", collect(),
              {"ptt://press " + b, "ptt://release " + b});
    }

    // Button 2 is still bound here, yet its click must yield only a capture event, and Right Shift
    // must not toggle the overlay.
    e.set_ptt_capture_mode(true);
    tap(VK_OEM_3);
    key(VK_RSHIFT, true, 0x36);
    key(VK_RSHIFT, false, 0x36);
    mouse(MOUSEEVENTF_XDOWN, XBUTTON2);
    mouse(MOUSEEVENTF_XUP, XBUTTON2);
    check("capture mode reports every input, Right Shift as 0xA1", collect(),
          {R"(ptt://capture {"kind":"key","code":192})", R"(ptt://capture {"kind":"key","code":161})",
           R"(ptt://capture {"kind":"mouse","code":2})"});
    e.set_ptt_capture_mode(false);

    // Stop: the thread leaves its message loop and removes the hooks.
    e.set_ptt_binding(DEFAULT_PTT_BINDING);
    // Shows that T works right before the stop, so the silence afterwards can be put down to the
    // stop.
    tap('T');
    check("before stop: T keys", collect(), {"ptt://press " + T, "ptt://release " + T});
    e.stop_hook();
    std::this_thread::sleep_for(200ms);
    tap('T');
    check("after stop: no more events", collect(), {});

    std::printf("%s\n", failures ? "FAILED" : "PASSED");
    return failures ? 1 : 0;
}
