#pragma once
// The window manager's vocabulary: screen geometry and accelerators (its
// failures are the host's one shape, result.h).
#include "result.h"

#include <string>

namespace orvane::window {

struct HitRect {
    double x;
    double y;
    double width;
    double height;
    friend bool operator==(const HitRect&, const HitRect&) = default;
};

struct Point {
    int x;
    int y;
};
struct Size {
    int width;
    int height;
};
struct Monitor {
    // Work area (without panels) in physical pixels of the virtual screen.
    int x, y, width, height;
    double scale_factor;
};

// A parsed accelerator: modifier bits and one key name (upper-case).
struct KeyCombo {
    enum Modifier : unsigned { Shift = 1, Control = 2, Alt = 4, Super = 8 };
    unsigned modifiers = 0;
    std::string key;
    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

} // namespace orvane::window
