/*
 * Translates X11 keysyms to Windows virtual-key codes, and X side buttons to the numbers 1 and 2.
 * Letters, digits, keypad digits and function keys are computed by their offset in a contiguous
 * range; other keysyms are looked up by binary search in a table sorted at compile time. Nothing
 * here changes at run time, so calls need no order or locking.
 */
#include "platform/x11/keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace orvane::platform {
namespace {

// Keys outside the contiguous ranges handled in keysym_to_vk, sorted by keysym
// at compile time for a binary search.
constexpr auto make_table() {
    // Rows may stand in any order, but each keysym should appear once, since the search returns a
    // single entry. Codes may repeat: XK_Print and XK_Sys_Req both give 0x2C. A keysym from one of
    // the ranges in keysym_to_vk would have no effect here, as those are tested first.
    constexpr std::pair<unsigned long, std::uint32_t> raw[] = {
        {XK_space, 0x20},
        {XK_apostrophe, 0xDE},
        {XK_comma, 0xBC},
        {XK_minus, 0xBD},
        {XK_period, 0xBE},
        {XK_slash, 0xBF},
        {XK_semicolon, 0xBA},
        {XK_less, 0xE2}, // the extra key of ISO keyboards
        {XK_equal, 0xBB},
        {XK_bracketleft, 0xDB},
        {XK_backslash, 0xDC},
        {XK_bracketright, 0xDD},
        {XK_grave, 0xC0},
        {XK_ISO_Level3_Shift, 0xA5}, // AltGr is Right Alt on Windows
        {XK_ISO_Left_Tab, 0x09},
        {XK_BackSpace, 0x08},
        {XK_Tab, 0x09},
        {XK_Clear, 0x0C},
        {XK_Return, 0x0D},
        {XK_Pause, 0x13},
        {XK_Scroll_Lock, 0x91},
        {XK_Sys_Req, 0x2C},
        {XK_Escape, 0x1B},
        {XK_Home, 0x24},
        {XK_Left, 0x25},
        {XK_Up, 0x26},
        {XK_Right, 0x27},
        {XK_Down, 0x28},
        {XK_Prior, 0x21},
        {XK_Next, 0x22},
        {XK_End, 0x23},
        {XK_Select, 0x29},
        {XK_Print, 0x2C},
        {XK_Execute, 0x2B},
        {XK_Insert, 0x2D},
        {XK_Menu, 0x5D},
        {XK_Help, 0x2F},
        {XK_Break, 0x03},
        {XK_Num_Lock, 0x90},
        // The keypad as Windows reports it with Num Lock off (level 0 here).
        {XK_KP_Enter, 0x0D},
        {XK_KP_Home, 0x24},
        {XK_KP_Left, 0x25},
        {XK_KP_Up, 0x26},
        {XK_KP_Right, 0x27},
        {XK_KP_Down, 0x28},
        {XK_KP_Prior, 0x21},
        {XK_KP_Next, 0x22},
        {XK_KP_End, 0x23},
        {XK_KP_Begin, 0x0C},
        {XK_KP_Insert, 0x2D},
        {XK_KP_Delete, 0x2E},
        {XK_KP_Multiply, 0x6A},
        {XK_KP_Add, 0x6B},
        {XK_KP_Separator, 0x6C},
        {XK_KP_Subtract, 0x6D},
        {XK_KP_Decimal, 0x6E},
        {XK_KP_Divide, 0x6F},
        {XK_Shift_L, 0xA0},
        {XK_Shift_R, 0xA1},
        {XK_Control_L, 0xA2},
        {XK_Control_R, 0xA3},
        {XK_Caps_Lock, 0x14},
        {XK_Shift_Lock, 0x14},
        {XK_Meta_L, 0xA4},
        {XK_Meta_R, 0xA5},
        {XK_Alt_L, 0xA4},
        {XK_Alt_R, 0xA5},
        {XK_Super_L, 0x5B},
        {XK_Super_R, 0x5C},
        {XK_Delete, 0x2E},
        {XF86XK_Standby, 0x5F},
        {XF86XK_AudioLowerVolume, 0xAE},
        {XF86XK_AudioMute, 0xAD},
        {XF86XK_AudioRaiseVolume, 0xAF},
        {XF86XK_AudioPlay, 0xB3},
        {XF86XK_AudioStop, 0xB2},
        {XF86XK_AudioPrev, 0xB1},
        {XF86XK_AudioNext, 0xB0},
        {XF86XK_HomePage, 0xAC},
        {XF86XK_Mail, 0xB4},
        {XF86XK_Search, 0xAA},
        {XF86XK_Back, 0xA6},
        {XF86XK_Forward, 0xA7},
        {XF86XK_Stop, 0xA9},
        {XF86XK_Refresh, 0xA8},
        {XF86XK_Sleep, 0x5F},
        {XF86XK_Favorites, 0xAB},
        {XF86XK_AudioPause, 0xB3},
        {XF86XK_AudioMedia, 0xB5},
        {XF86XK_Calculator, 0xB7},
        {XF86XK_Explorer, 0xB6},
        {XF86XK_Launch0, 0xB6},
        {XF86XK_Launch1, 0xB7},
        {XF86XK_Tools, 0xB5},
        {XF86XK_Music, 0xB5},
    };
    // Sized from raw, so a new row needs no other change.
    std::array<std::pair<unsigned long, std::uint32_t>, std::size(raw)> t{};
    std::copy(std::begin(raw), std::end(raw), t.begin());
    // The lower_bound in keysym_to_vk needs this ascending order by keysym; without it existing
    // keys could be missed.
    std::sort(t.begin(), t.end(), [](auto a, auto b) { return a.first < b.first; });
    return t;
}

constexpr auto TABLE = make_table();

} // namespace

std::uint32_t keysym_to_vk(unsigned long keysym) {
    // Both letter cases give one code, because a virtual key names the key and not the character:
    // XK_c and XK_C are each 2 past their start, so both become 0x43.
    if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint32_t>(keysym - XK_a + 0x41);
    if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint32_t>(keysym - XK_A + 0x41);
    if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint32_t>(keysym - XK_0 + 0x30);
    // Keypad digits keep codes apart from the top row: XK_KP_5 gives 0x65, while XK_5 gives 0x35.
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return static_cast<std::uint32_t>(keysym - XK_KP_0 + 0x60);
    // XK_F5 is 4 past XK_F1 and gives 0x74; the last one, XK_F24, gives 0x87.
    if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint32_t>(keysym - XK_F1 + 0x70);
    const auto it = std::lower_bound(TABLE.begin(), TABLE.end(), keysym,
                                     [](const auto& entry, unsigned long k) { return entry.first < k; });
    // lower_bound stops at the first entry not below the keysym, which may be a larger one, hence
    // the equality test. The end test comes first because a keysym above the whole table leaves
    // nothing to read.
    return it != TABLE.end() && it->first == keysym ? it->second : 0;
}

std::uint32_t x_button_to_side_button(unsigned int button) {
    if (button == 8) return 1;
    if (button == 9) return 2;
    // Buttons 1 to 3, the wheel and anything above 9 end here, so callers can take 0 as "no side
    // button".
    return 0;
}

} // namespace orvane::platform
