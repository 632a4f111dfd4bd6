#pragma once
// The window manager's arithmetic, without a window: where the overlay goes,
// whether a saved position is still on a display, which part takes input.
// Pure functions; every size and position is in physical pixels.
#include "window/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::window {

inline constexpr int WINDOW_MARGIN = 12;
inline constexpr int RESTORE_PROBE_OFFSET = 24;

// The overlay's top-left corner in the bottom-right corner of `monitor`'s
// work area, WINDOW_MARGIN (scaled) from its edges.
Point bottom_right_position(const Monitor& monitor, Size outer);

// A saved position is restored only when its probe point (the middle of the
// window's width, RESTORE_PROBE_OFFSET below its top: the radio's handle)
// lies on one of `monitors`.
bool probe_on_a_display(Point saved, Size outer, const std::vector<Monitor>& monitors);

// True when `cursor` lies over the part of the window that takes input: the
// hit rectangle (logical pixels, scaled by `scale`) or else the whole inner
// area. Any comparison with a NaN answers "outside".
bool cursor_over(Point window_position, Size inner, double scale, const std::optional<HitRect>& rect, Point cursor);

// A rectangle the page may set: finite, with a positive width and height.
bool usable_rect(const HitRect& rect);

// The position file's text, and its reading: {"x":…,"y":…} with integers
// that fit an int; nothing for anything else.
std::string position_text(Point position);
std::optional<Point> parse_position(std::string_view text);

// Parses "CommandOrControl+Shift+R" and the like.
Result<KeyCombo> parse_accelerator(std::string_view accelerator);

// Shortest round-trip plain decimal, no exponent: 0, 220, -3, 1.5, 0.1.
std::string format_number(double value);

} // namespace orvane::window
