// The Windows platform layer on Windows' own API: the global hotkeys
// (registration, a second holder refused, a press reported once), the roaming
// application-data folder, the atomic file replacement, the session's end and
// the click-through style.
#include "platform/click_through.h"
#include "platform/hotkey.h"
#include "platform/paths.h"
#include "platform/session_end.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace orvane::platform;
using namespace std::chrono_literals;

namespace {

void key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
}

} // namespace

TEST(WindowsPaths, TheRoamingFolderIsTheUsersAppDataRoaming) {
    const auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming.has_value());
    EXPECT_TRUE(roaming->is_absolute()) << roaming->string();
    EXPECT_TRUE(std::filesystem::is_directory(*roaming)) << roaming->string();
    EXPECT_TRUE(roaming->string().ends_with("\\AppData\\Roaming")) << roaming->string();
}

TEST(WindowsPaths, FilesAreReplacedWholeWithNothingLeftBeside) {
    const auto dir = std::filesystem::temp_directory_path() / "orvane-atomic-write";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "window-position.json";
    const auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    for (const char* contents : {"{\"x\":1,\"y\":2}", "{\"x\":30,\"y\":40}"}) {
        EXPECT_EQ(write_file_atomically(file, contents), std::nullopt);
        EXPECT_EQ(read(), contents);
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left";
    EXPECT_NE(write_file_atomically(dir / "missing" / "x.json", "{}"), std::nullopt) << "a missing folder fails";
    std::filesystem::remove_all(dir);
}

TEST(WindowsHotkeys, OneHolderPerCombinationAndOneReportPerPress) {
    std::string err;
    auto first = create_global_hotkeys(&err);
    auto second = create_global_hotkeys(&err);
    ASSERT_TRUE(first && second) << err;
    std::atomic<int> presses{0};
    const auto mods = HotkeyControl | HotkeyShift;
    ASSERT_EQ(first->add(mods, "R", [&] { ++presses; }), std::nullopt);
    const auto held = second->add(mods, "R", [] {});
    ASSERT_TRUE(held.has_value()) << "a second holder is refused";
    EXPECT_NE(held->find("1409"), std::string::npos) << "the reason carries the system's code: " << *held;
    EXPECT_TRUE(first->add(mods, "R", [] {}).has_value()) << "the same listener refuses a duplicate";
    EXPECT_TRUE(first->add(HotkeyAlt, "NOSUCHKEY", [] {}).has_value()) << "an unknown key name is refused";

    // Each press is reported once, on key-down. (Auto-repeat is suppressed by
    // MOD_NOREPEAT on Windows; Wine ignores that flag, so it is not tested here.)
    key(VK_CONTROL, false);
    key(VK_SHIFT, false);
    for (int i = 0; i < 2; ++i) {
        key('R', false);
        key('R', true);
    }
    key(VK_SHIFT, true);
    key(VK_CONTROL, true);
    key('R', false); // without the modifiers: not the hotkey
    key('R', true);
    for (int i = 0; i < 100 && presses.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(presses.load(), 2);

    // Released by the first, the combination is free for the second.
    EXPECT_EQ(first->remove(mods, "R"), std::nullopt);
    EXPECT_EQ(second->add(mods, "R", [] {}), std::nullopt) << "then the second registers";
    EXPECT_TRUE(first->remove(mods, "R").has_value()) << "removing what is not registered fails";
}

TEST(WindowsClickThrough, NoRegionPassesClicksAnyOtherTakesThem) {
    // A message-only window: the styles work the same without a desktop.
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW, L"STATIC", L"overlay", WS_POPUP, 0, 0, 240, 620,
                                HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr) << GetLastError();
    const auto id = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd));
    const auto transparent = [&] { return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0; };
    struct Step {
        InputRegion region;
        bool click_through;
    };
    const Step steps[] = {
        {{InputRegion::Kind::Empty}, true},
        {{InputRegion::Kind::Rect, 10, 20, 100, 200}, false},
        {{InputRegion::Kind::Empty}, true},
        {{InputRegion::Kind::Whole}, false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(set_input_region(nullptr, id, s.region), std::nullopt);
        EXPECT_EQ(transparent(), s.click_through) << int(s.region.kind);
    }
    DestroyWindow(hwnd);
    EXPECT_NE(set_input_region(nullptr, id, {InputRegion::Kind::Empty}), std::nullopt) << "a destroyed window fails";
}

TEST(WindowsSessionEnd, OnlyAnEndSessionThatGoesThroughEndsIt) {
    struct Case {
        UINT message;
        WPARAM wparam;
        bool ends;
    };
    const Case cases[] = {
        {WM_ENDSESSION, TRUE, true},
        {WM_ENDSESSION, FALSE, false}, // an earlier WM_QUERYENDSESSION was vetoed
        {WM_QUERYENDSESSION, TRUE, false},
    };
    for (const auto& c : cases) {
        MSG msg{};
        msg.message = c.message;
        msg.wParam = c.wparam;
        EXPECT_EQ(is_session_end_message(&msg), c.ends) << c.message << " " << c.wparam;
    }
    EXPECT_FALSE(is_session_end_message(nullptr));
}
