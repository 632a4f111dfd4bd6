#pragma once
// X11 keysyms to the Windows virtual-key codes that bindings are written in,
// so a binding made on one system means the same key on the other.
#include <cstdint>

namespace orvane::platform {

// 0 when the keysym has no virtual-key code (the key is then ignored).
std::uint32_t keysym_to_vk(unsigned long keysym);

// X pointer buttons 8 and 9 are the side buttons (4 to 7 are the wheel):
// 1 = XBUTTON1, 2 = XBUTTON2; 0 for every other button.
std::uint32_t x_button_to_side_button(unsigned int button);

} // namespace orvane::platform
