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

// The radio's size as a factor of the window's defined size.
inline constexpr double MIN_WINDOW_SCALE = 0.75;
inline constexpr double MAX_WINDOW_SCALE = 1.5;
inline constexpr std::string_view WINDOW_SCALE_RANGE = "scale must be a number from 0.75 to 1.5";

// The overlay's top-left corner in the bottom-right corner of `monitor`'s
// work area, WINDOW_MARGIN (scaled) from its edges.
Point bottom_right_position(const Monitor& monitor, Size outer);

// `scale` as a window scale: a finite number from MIN_WINDOW_SCALE to
// MAX_WINDOW_SCALE; a hair beyond an end (0.05 x 30 in binary floating point)
// counts as that end. Nothing for anything else.
std::optional<double> usable_window_scale(double scale);

// The window's size at `scale`: the defined size times it, each side rounded
// to whole pixels of the same kind as `defined`'s.
Size scaled_size(Size defined, double scale);

// Where the window's top-left corner goes when its size changes from `before`
// to `after`, on the monitor (work area) it overlaps most. The corner stays,
// except that a window at the bottom-right placement (within a pixel) stays
// there, and a window that grew out of the work area's right or bottom edge
// comes back in, WINDOW_MARGIN (scaled) from that edge; never further left or
// up than the margin from the left and top edges. Off every monitor, it stays.
Point resized_position(Point position, Size before, Size after, const std::vector<Monitor>& monitors);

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
