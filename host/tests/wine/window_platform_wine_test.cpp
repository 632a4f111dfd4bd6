// The Windows side of the window manager's platform layer, run under Wine:
// the global hotkey (registration, a second holder refused, a press reported
// once), the roaming application-data folder, the position file's atomic
// replacement, the session's end and the click-through style.
#include "platform/click_through.h"
#include "platform/hotkey.h"
#include "platform/paths.h"
#include "platform/session_end.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

void key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
}

} // namespace

int main() {
    using namespace orvane::platform;
    using namespace std::chrono_literals;

    // The roaming folder: an existing absolute folder named as Windows names it.
    const auto roaming = roaming_app_data_dir();
    check(roaming.has_value(), "the roaming folder resolves");
    if (roaming) {
        const std::string p = roaming->string();
        std::printf("     roaming folder: %s\n", p.c_str());
        check(roaming->is_absolute(), "the roaming folder is absolute");
        check(std::filesystem::is_directory(*roaming), "the roaming folder exists");
        const std::string tail = "\\AppData\\Roaming";
        check(p.size() > tail.size() && p.substr(p.size() - tail.size()) == tail, "it is AppData\\Roaming");
    }

    // Hotkeys.
    std::string err;
    auto first = create_global_hotkeys(&err);
    auto second = create_global_hotkeys(&err);
    check(first && second, "two hotkey listeners start");
    if (!first || !second) return 1;
    std::atomic<int> presses{0};
    auto r = first->add(HotkeyControl | HotkeyShift, "R", [&] { ++presses; });
    check(!r, "Ctrl+Shift+R registers" + (r ? ": " + *r : std::string()));
    auto held = second->add(HotkeyShift | HotkeyControl, "R", [] {});
    check(held.has_value(), "a second holder is refused");
    if (held) {
        std::printf("     reason: %s\n", held->c_str());
        check(held->find("1409") != std::string::npos, "the reason carries the system's code 1409");
    }
    check(first->add(HotkeyControl | HotkeyShift, "R", [] {}).has_value(), "the same listener refuses a duplicate");
    check(first->add(HotkeyAlt, "NOSUCHKEY", [] {}).has_value(), "an unknown key name is refused");

    // Each press is reported once, on key-down. (Auto-repeat is suppressed by
    // MOD_NOREPEAT on Windows; Wine ignores that flag, so it is not tested here.)
    key(VK_CONTROL, false);
    key(VK_SHIFT, false);
    key('R', false);
    key('R', true);
    key('R', false);
    key('R', true);
    key(VK_SHIFT, true);
    key(VK_CONTROL, true);
    key('R', false); // without the modifiers: not the hotkey
    key('R', true);
    for (int i = 0; i < 100 && presses.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    check(presses.load() == 2, "two presses are reported twice (" + std::to_string(presses.load()) + ")");

    // Released by the first, the combination is free for the second.
    auto rm = first->remove(HotkeyControl | HotkeyShift, "R");
    check(!rm, "the first listener unregisters" + (rm ? ": " + *rm : std::string()));
    auto again = second->add(HotkeyShift | HotkeyControl, "R", [] {});
    check(!again, "then the second registers" + (again ? ": " + *again : std::string()));
    check(first->remove(HotkeyControl | HotkeyShift, "R").has_value(), "removing what is not registered fails");
    first.reset();
    second.reset();

    // Click-through: WS_EX_TRANSPARENT on for no input region, off otherwise.
    // A message-only window: styles work the same and no display is needed.
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW, L"STATIC", L"overlay", WS_POPUP, 0, 0, 240, 620,
                                HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    check(hwnd != nullptr, "a test window is created (" + std::to_string(GetLastError()) + ")");
    const auto id = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd));
    const auto transparent = [&] { return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0; };
    check(!set_input_region(nullptr, id, {InputRegion::Kind::Empty}) && transparent(), "no region: click-through");
    check(!set_input_region(nullptr, id, {InputRegion::Kind::Rect, 10, 20, 100, 200}) && !transparent(),
          "a rectangle: takes input");
    check(!set_input_region(nullptr, id, {InputRegion::Kind::Empty}) && transparent(), "click-through again");
    check(!set_input_region(nullptr, id, {InputRegion::Kind::Whole}) && !transparent(), "whole window: takes input");
    DestroyWindow(hwnd);
    check(set_input_region(nullptr, id, {InputRegion::Kind::Empty}).has_value(), "a destroyed window fails");

    // The position file: replaced whole, also when it exists, nothing left beside it.
    {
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
        const auto first = write_file_atomically(file, "{\"x\":1,\"y\":2}");
        check(!first && read() == "{\"x\":1,\"y\":2}", "the position file is written" + (first ? ": " + *first : ""));
        const auto again = write_file_atomically(file, "{\"x\":30,\"y\":40}");
        check(!again && read() == "{\"x\":30,\"y\":40}", "an existing file is replaced" + (again ? ": " + *again : ""));
        int entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
        check(entries == 1, "no temporary file is left (" + std::to_string(entries) + " entries)");
        check(write_file_atomically(dir / "missing" / "x.json", "{}").has_value(), "a missing folder fails");
        std::filesystem::remove_all(dir);
    }

    // The session's end: WM_ENDSESSION with wParam TRUE only.
    {
        MSG msg{};
        msg.message = WM_ENDSESSION;
        msg.wParam = TRUE;
        check(is_session_end_message(&msg), "WM_ENDSESSION (TRUE) ends the session");
        msg.wParam = FALSE;
        check(!is_session_end_message(&msg), "WM_ENDSESSION (FALSE) does not");
        msg.message = WM_QUERYENDSESSION;
        msg.wParam = TRUE;
        check(!is_session_end_message(&msg), "WM_QUERYENDSESSION does not");
    }

    std::printf("%s\n", failures ? "FAILED" : "PASSED");
    return failures ? 1 : 0;
}
