// X11 keysyms and buttons to the codes bindings are written in.
#include "platform/x11/keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

using orvane::platform::keysym_to_vk;
using orvane::platform::x_button_to_side_button;

// Several keysyms may share one code. XK_t and XK_T are one key with and without Shift, and both
// give 0x54, so a binding works whatever modifiers are held. XK_ISO_Level3_Shift, the AltGr key,
// counts as right Alt.
TEST(Keymap, KeysymsMapToWindowsVirtualKeys) {
    struct K {
        unsigned long keysym;
        std::uint32_t vk;
    };
    // Result 0 means that the keysym has no code, as for dead keys; it is not a usable key.
    const K table[] = {
        // The catalog's keys and the toggle key.
        {XK_t, 0x54},
        {XK_T, 0x54},
        {XK_grave, 0xC0},
        {XK_Caps_Lock, 0x14},
        {XK_Insert, 0x2D},
        {XK_backslash, 0xDC},
        {XK_Shift_R, 0xA1},
        // Ranges: both ends.
        {XK_a, 0x41},
        {XK_z, 0x5A},
        {XK_0, 0x30},
        {XK_9, 0x39},
        {XK_F1, 0x70},
        {XK_F24, 0x87},
        {XK_KP_0, 0x60},
        {XK_KP_9, 0x69},
        // Left and right modifiers differ.
        {XK_Shift_L, 0xA0},
        {XK_Control_L, 0xA2},
        {XK_Control_R, 0xA3},
        {XK_Alt_L, 0xA4},
        {XK_Alt_R, 0xA5},
        {XK_ISO_Level3_Shift, 0xA5},
        {XK_Super_L, 0x5B},
        // Punctuation, navigation, media.
        {XK_space, 0x20},
        {XK_minus, 0xBD},
        {XK_bracketright, 0xDD},
        {XK_apostrophe, 0xDE},
        {XK_less, 0xE2},
        {XK_Return, 0x0D},
        {XK_Escape, 0x1B},
        {XK_Delete, 0x2E},
        {XK_Prior, 0x21},
        {XK_Down, 0x28},
        {XK_KP_Enter, 0x0D},
        {XK_KP_Insert, 0x2D},
        {XK_Num_Lock, 0x90},
        {XF86XK_AudioMute, 0xAD},
        // Nothing to map to.
        {0, 0},
        {XK_dead_acute, 0},
        {XK_Mode_switch, 0},
    };
    // The keysym is printed in hexadecimal, the way the X11 headers write it.
    for (const auto& k : table) EXPECT_EQ(keysym_to_vk(k.keysym), k.vk) << "keysym 0x" << std::hex << k.keysym;
}

// X11 uses buttons 4 to 7 for scrolling, so the side buttons start at 8: 8 becomes 1, 9 becomes 2,
// and the others give 0.
TEST(Keymap, OnlyButtonsEightAndNineAreSideButtons) {
    for (unsigned b = 0; b < 16; ++b) {
        EXPECT_EQ(x_button_to_side_button(b), b == 8 ? 1u : b == 9 ? 2u : 0u) << "button " << b;
    }
}

} // namespace
