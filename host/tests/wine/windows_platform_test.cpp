// The Windows platform layer on Windows' own API: the global hotkeys
// (registration, a second holder refused, a press reported once), the roaming
// application-data folder, the atomic file replacement, the session's end, the
// overlay's window styles on a real window, the credential store and the
// system's error texts.
#include "platform/click_through.h"
#include "platform/credentials.h"
#include "platform/hotkey.h"
#include "platform/paths.h"
#include "platform/session_end.h"
#include "platform/window_hints.h"
#include "platform/windows/text.h"
#include "windows_threads.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincred.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace orvane::platform;
using namespace std::chrono_literals;

namespace {

LONG_PTR ex_style(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_EXSTYLE); }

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
    const auto missing = write_file_atomically(dir / "missing" / "x.json", "{}");
    ASSERT_NE(missing, std::nullopt) << "a missing folder fails";
    EXPECT_TRUE(missing->ends_with(" (3)")) << "the system's text with its code: " << *missing;
    std::filesystem::remove_all(dir);
}

TEST(WindowsHotkeys, OneHolderPerCombinationAndOneReportPerPress) {
    std::string err;
    auto first = create_global_hotkeys(&err);
    auto second = create_global_hotkeys(&err);
    ASSERT_TRUE(first && second) << err;
    EXPECT_TRUE(orvane::test::find_thread(L"hotkey").has_value()) << "the listener thread is named";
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
    const auto id = NativeWindow{reinterpret_cast<std::uintptr_t>(hwnd)};
    const auto transparent = [&] { return (ex_style(hwnd) & WS_EX_TRANSPARENT) != 0; };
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

// A window handle is a pointer: it travels whole, also where unsigned long has 32 bits.
static_assert(sizeof(NativeWindow) == sizeof(HWND));

// On the desktop (Wine draws top-level windows only with a display).
class WindowsOverlayWindow : public ::testing::Test {
protected:
    // A window styled as the shell's overlay comes from Qt: a tool window on top.
    HWND create(DWORD ex_style) {
        HWND hwnd = CreateWindowExW(ex_style, L"STATIC", L"overlay", WS_POPUP, 100, 100, 240, 620, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
        if (hwnd) windows_.push_back(hwnd);
        return hwnd;
    }
    void TearDown() override {
        for (HWND w : windows_) DestroyWindow(w);
    }
    std::vector<HWND> windows_;
};

TEST_F(WindowsOverlayWindow, ClickThroughNeverLeavesALayeredWindowWithoutItsAttributes) {
    // A layered window is drawn only once it has its attributes (or is drawn
    // with UpdateLayeredWindow): click-through must not make Qt's plain window
    // layered and leave it blank.
    HWND plain = create(WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
    ASSERT_NE(plain, nullptr) << GetLastError();
    const NativeWindow id{reinterpret_cast<std::uintptr_t>(plain)};
    for (auto kind : {InputRegion::Kind::Empty, InputRegion::Kind::Whole, InputRegion::Kind::Empty}) {
        ASSERT_EQ(set_input_region(nullptr, id, {kind}), std::nullopt);
        EXPECT_EQ((ex_style(plain) & WS_EX_TRANSPARENT) != 0, kind == InputRegion::Kind::Empty);
        if (ex_style(plain) & WS_EX_LAYERED) {
            BYTE alpha = 0;
            DWORD flags = 0;
            ASSERT_TRUE(GetLayeredWindowAttributes(plain, nullptr, &alpha, &flags)) << "layered without attributes";
            EXPECT_TRUE(flags & LWA_ALPHA);
            EXPECT_EQ(alpha, 255);
        }
    }

    // A window layered by its owner keeps the owner's attributes.
    HWND own = create(WS_EX_TOOLWINDOW | WS_EX_LAYERED);
    ASSERT_NE(own, nullptr) << GetLastError();
    ASSERT_TRUE(SetLayeredWindowAttributes(own, 0, 200, LWA_ALPHA));
    ASSERT_EQ(
        set_input_region(nullptr, NativeWindow{reinterpret_cast<std::uintptr_t>(own)}, {InputRegion::Kind::Empty}),
        std::nullopt);
    BYTE alpha = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(own, nullptr, &alpha, nullptr));
    EXPECT_EQ(alpha, 200);
    EXPECT_TRUE(ex_style(own) & WS_EX_TRANSPARENT);
}

TEST_F(WindowsOverlayWindow, TheOverlayNeverTakesTheFocusNorATaskbarButton) {
    HWND hwnd = create(WS_EX_APPWINDOW | WS_EX_TOPMOST);
    ASSERT_NE(hwnd, nullptr) << GetLastError();
    const NativeWindow id{reinterpret_cast<std::uintptr_t>(hwnd)};
    // Twice: the hints are applied again after every show.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(never_activate(nullptr, id));
        EXPECT_TRUE(skip_taskbar(nullptr, id));
        const auto style = ex_style(hwnd);
        EXPECT_TRUE(style & WS_EX_NOACTIVATE);
        EXPECT_TRUE(style & WS_EX_TOOLWINDOW);
        EXPECT_FALSE(style & WS_EX_APPWINDOW) << "an app window gets a taskbar button whatever else it is";
        EXPECT_TRUE(style & WS_EX_TOPMOST) << "other styles stay";
    }
    EXPECT_FALSE(never_activate(nullptr, NativeWindow{})) << "no window";
}

TEST(WindowsErrors, SystemTextsComeWholeInUtf8WithTheirCode) {
    const std::string missing = win::system_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(missing.ends_with(" (2)")) << missing;
    EXPECT_GT(missing.size(), 4u) << "the system's words come first";
    EXPECT_EQ(missing.find_first_of("\r\n"), std::string::npos) << missing;
    EXPECT_EQ(win::system_error_text(0x2000ABCD), "system error 536914893") << "a code without a text";
    // Not through the ANSI code page, which has no room for most of the world's letters.
    const std::string text = "Zo\u00eb \u2014 \u7121\u7dda";
    EXPECT_EQ(win::wide(text), L"Zo\u00eb \u2014 \u7121\u7dda");
    EXPECT_EQ(win::utf8(win::wide(text)), text);
}

TEST(WindowsCredentials, TokensAreKeptWholeOrRefusedNeverCut) {
    const std::string app = "net.orvane.radio.test-" + std::to_string(GetCurrentProcessId());
    auto store = open_token_store(app, "");
    ASSERT_TRUE(store);
    // The Credential Manager holds at most 5 × 512 bytes; the stored body is
    // the token map's JSON, {"device_token":"…"} around the token.
    const std::size_t limit = 5 * 512;
    const std::size_t wrapping = encode_token_map({{"device_token", ""}}).size();
    const std::string fits(limit - wrapping, 'a');
    ASSERT_TRUE(store->save({{"device_token", fits}}));
    // Compared, not printed: a failure must not fill the log with the token.
    EXPECT_TRUE(open_token_store(app, "")->load() == (TokenMap{{"device_token", fits}})) << "the largest token, whole";

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store->save({{"device_token", fits + "b"}}));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("2560"), std::string::npos) << "the reason names the limit: " << said;
    EXPECT_EQ(said.find("aaaa"), std::string::npos) << "the token never reaches standard error";
    EXPECT_TRUE(store->load() == (TokenMap{{"device_token", fits}})) << "the stored token is untouched";

    ASSERT_TRUE(store->save({}));
    EXPECT_TRUE(store->load().empty());
    EXPECT_TRUE(store->save({})) << "removing what is gone succeeds";
}
