// The Windows hook layer: the engine with the real hook thread, fed keys and
// side buttons through SendInput, checked on the events its emitter delivers,
// then stopped.
#include "platform/ptt_hook.h"
#include "platform/windows/input_hook.h"
#include "ptt/engine.h"
#include "windows_threads.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace orvane::ptt;
using namespace std::chrono_literals;

namespace {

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

class HookedEngine : public ::testing::Test {
protected:
    void SetUp() override { start(orvane::platform::create_input_hook()); }
    void start(std::unique_ptr<orvane::platform::InputHook> hook) {
        engine.start(
            [this](std::string_view name, const Json& payload) -> std::optional<std::string> {
                std::lock_guard lock(delivered_lock);
                delivered.push_back(std::string(name) + " " + payload.dump());
                return std::nullopt;
            },
            std::move(hook));
        // The hooks are live once a tap of T comes through.
        bool live = false;
        for (int i = 0; i < 100 && !live; ++i) {
            tap('T');
            live = !collect(100ms).empty();
        }
        ASSERT_TRUE(live) << "no event reached the queue; hooks not installed?";
        collect();
    }
    void TearDown() override { engine.stop_hook(); }

    // What arrives until nothing more comes for a while.
    std::vector<std::string> collect(std::chrono::milliseconds quiet = 300ms) {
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
        return std::exchange(delivered, {});
    }

    Engine engine;
    std::mutex delivered_lock;
    std::vector<std::string> delivered;
};

using Events = std::vector<std::string>;
const std::string T = R"({"kind":"key","code":84})";

} // namespace

TEST_F(HookedEngine, KeysButtonsCaptureAndStop) {
    // Every key and click in the session waits for the hook: its thread is
    // named for the debugger and runs ahead of a busy game's threads.
    const auto hook = orvane::test::find_thread(L"ptt-hook");
    ASSERT_TRUE(hook.has_value()) << "no thread named ptt-hook";
    EXPECT_EQ(hook->priority, THREAD_PRIORITY_TIME_CRITICAL);

    key('T', true);
    key('T', true); // auto-repeat
    key('T', true);
    key('T', false);
    EXPECT_EQ(collect(), (Events{"ptt://press " + T, "ptt://release " + T})) << "held T: one press, one release";

    key(VK_LCONTROL, true);
    tap('T');
    key(VK_LCONTROL, false);
    EXPECT_EQ(collect(), (Events{"ptt://press " + T, "ptt://release " + T})) << "Ctrl+T still keys";

    tap('A');
    tap(VK_INSERT);
    for (DWORD down : {DWORD{MOUSEEVENTF_LEFTDOWN}, DWORD{MOUSEEVENTF_RIGHTDOWN}, DWORD{MOUSEEVENTF_MIDDLEDOWN}}) {
        mouse(down);
        mouse(down << 1); // the matching up flag
    }
    mouse(MOUSEEVENTF_XDOWN, XBUTTON1);
    mouse(MOUSEEVENTF_XUP, XBUTTON1);
    EXPECT_EQ(collect(), Events{}) << "other keys and buttons: nothing";

    key(VK_RSHIFT, true, 0x36);
    key(VK_RSHIFT, true, 0x36);
    key(VK_RSHIFT, false, 0x36);
    key(VK_LSHIFT, true, 0x2A);
    key(VK_LSHIFT, false, 0x2A);
    EXPECT_EQ(collect(), Events{"overlay://toggle null"}) << "Right Shift toggles once per press, Left Shift never";

    for (DWORD button : {DWORD{XBUTTON1}, DWORD{XBUTTON2}}) {
        SCOPED_TRACE(button);
        ASSERT_EQ(engine.set_ptt_binding(Binding{InputKind::Mouse, button}), std::nullopt);
        const std::string b = R"({"kind":"mouse","code":)" + std::to_string(button) + "}";
        mouse(MOUSEEVENTF_XDOWN, XBUTTON1);
        mouse(MOUSEEVENTF_XUP, XBUTTON1);
        mouse(MOUSEEVENTF_XDOWN, XBUTTON2);
        mouse(MOUSEEVENTF_XUP, XBUTTON2);
        EXPECT_EQ(collect(), (Events{"ptt://press " + b, "ptt://release " + b}));
    }

    engine.set_ptt_capture_mode(true);
    tap(VK_OEM_3);
    key(VK_RSHIFT, true, 0x36);
    key(VK_RSHIFT, false, 0x36);
    mouse(MOUSEEVENTF_XDOWN, XBUTTON2);
    mouse(MOUSEEVENTF_XUP, XBUTTON2);
    EXPECT_EQ(collect(),
              (Events{R"(ptt://capture {"kind":"key","code":192})", R"(ptt://capture {"kind":"key","code":161})",
                      R"(ptt://capture {"kind":"mouse","code":2})"}))
        << "capture mode reports every input, Right Shift as 0xA1";
    engine.set_ptt_capture_mode(false);

    // Stop: the thread leaves its message loop and removes the hooks.
    engine.set_ptt_binding(DEFAULT_PTT_BINDING);
    tap('T');
    EXPECT_EQ(collect(), (Events{"ptt://press " + T, "ptt://release " + T})) << "before stop: T keys";
    engine.stop_hook();
    std::this_thread::sleep_for(200ms);
    tap('T');
    EXPECT_EQ(collect(), Events{}) << "after stop: no more events";
}

// Windows removes a hook that was too slow once, without a word; the hook
// thread notices (the session's last input is newer than the last its hooks
// saw), installs them again, and lets go of a key whose release it missed.
class ReinstalledHooks : public HookedEngine {
protected:
    void SetUp() override {
        auto hooks = std::make_unique<orvane::platform::win::LowLevelHooks>();
        raw = hooks.get();
        start(std::move(hooks));
    }
    orvane::platform::win::LowLevelHooks* raw = nullptr;
};

TEST_F(ReinstalledHooks, RemovedHooksAreNoticedAndInstalledAgainAndAMissedReleaseIsMade) {
    key('T', true);
    EXPECT_EQ(collect(), Events{"ptt://press " + T});
    raw->drop_hooks_silently();
    std::this_thread::sleep_for(200ms);
    key('T', false); // unseen: the hooks are gone
    for (int i = 0; i < 60 && raw->reinstalls() == 0; ++i) {
        key(VK_F24, true); // input the hooks would have seen
        key(VK_F24, false);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(raw->reinstalls(), 1);
    EXPECT_EQ(collect(), Events{"ptt://release " + T}) << "the missed release, made when the hooks came back";
    tap('T');
    EXPECT_EQ(collect(), (Events{"ptt://press " + T, "ptt://release " + T})) << "T keys the radio again";
}

TEST(WindowsHookRules, InjectedInputKeysTheRadioUnlessALowerIntegrityProcessSentIt) {
    using namespace orvane::platform::win;
    EXPECT_TRUE(accept_keyboard_input(0));
    EXPECT_TRUE(accept_keyboard_input(LLKHF_INJECTED)) << "a stream deck or macro tool";
    EXPECT_TRUE(accept_keyboard_input(LLKHF_EXTENDED | LLKHF_INJECTED));
    EXPECT_FALSE(accept_keyboard_input(LLKHF_INJECTED | LLKHF_LOWER_IL_INJECTED)) << "a sandboxed program";
    EXPECT_TRUE(accept_mouse_input(0));
    EXPECT_TRUE(accept_mouse_input(LLMHF_INJECTED));
    EXPECT_FALSE(accept_mouse_input(LLMHF_INJECTED | LLMHF_LOWER_IL_INJECTED));

    EXPECT_FALSE(hooks_look_removed(5000, 5000, 1000)) << "saw the last input";
    EXPECT_FALSE(hooks_look_removed(5000, 4500, 1000)) << "within the grace";
    EXPECT_TRUE(hooks_look_removed(5000, 3000, 1000));
    EXPECT_FALSE(hooks_look_removed(4000, 5000, 1000)) << "the hooks saw an input stamped later";
    EXPECT_TRUE(hooks_look_removed(0x00000100u, 0xFFFFFF00u, 100)) << "across the tick count's wrap";
}
