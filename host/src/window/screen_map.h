#pragma once
// Mapping between the toolkit's logical pixels and the desktop's physical
// pixels when screens differ in scale. Qt keeps each screen's top-left corner
// at its physical position and scales only what lies inside it, so one factor
// for the whole desktop is wrong for any scaled screen that does not start at
// the origin (left of or above the primary, or right of a scaled one). These
// are pure functions of the screen table so every arrangement can be tested.
#include <optional>
#include <span>

namespace orvane::window {

// One screen: its whole area in logical pixels (as QScreen::geometry()) and in
// physical pixels, and its scale (physical per logical).
struct ScreenArea {
    double logical_x, logical_y, logical_width, logical_height;
    int physical_x, physical_y, physical_width, physical_height;
    double scale;
};

struct LogicalPoint {
    double x, y;
};

struct PhysicalPoint {
    int x, y;
};

// The physical pixel under a logical point: measured from the top-left corner
// of the screen that holds the point (the nearest screen when the point lies in
// a gap between screens). Nothing without a usable screen.
std::optional<PhysicalPoint> to_physical(std::span<const ScreenArea> screens, LogicalPoint p);

// The logical point of a physical pixel, the same way round.
std::optional<LogicalPoint> to_logical(std::span<const ScreenArea> screens, PhysicalPoint p);

} // namespace orvane::window
