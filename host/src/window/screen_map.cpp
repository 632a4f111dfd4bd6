#include "window/screen_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::window {
namespace {

bool usable(const ScreenArea& s) {
    return std::isfinite(s.scale) && s.scale > 0 && std::isfinite(s.logical_x) && std::isfinite(s.logical_y) &&
           s.logical_width > 0 && s.logical_height > 0 && s.physical_width > 0 && s.physical_height > 0;
}

// Squared distance from a point to a half-open rectangle: 0 inside, and more
// than 0 on its right and bottom edges, which belong to the next screen.
double distance2(double x, double y, double left, double top, double width, double height) {
    if (left <= x && x < left + width && top <= y && y < top + height) return 0;
    const double dx = std::max({left - x, 0.0, x - (left + width)});
    const double dy = std::max({top - y, 0.0, y - (top + height)});
    return std::max(dx * dx + dy * dy, std::numeric_limits<double>::min());
}

// The screen holding the point, else the nearest; the first wins a tie, so
// the primary (listed first by the toolkit) takes a point on a shared edge.
template <typename Rect>
const ScreenArea* holder(std::span<const ScreenArea> screens, double x, double y, Rect rect) {
    const ScreenArea* best = nullptr;
    double best_d = std::numeric_limits<double>::infinity();
    for (const auto& s : screens) {
        if (!usable(s)) continue;
        const auto [left, top, width, height] = rect(s);
        const double d = distance2(x, y, left, top, width, height);
        if (d < best_d) {
            best_d = d;
            best = &s;
        }
    }
    return best;
}

std::optional<int> to_int(double v) {
    if (!std::isfinite(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(std::lround(v));
}

struct Box {
    double left, top, width, height;
};

} // namespace

std::optional<PhysicalPoint> to_physical(std::span<const ScreenArea> screens, LogicalPoint p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    const ScreenArea* s = holder(screens, p.x, p.y, [](const ScreenArea& a) {
        return Box{a.logical_x, a.logical_y, a.logical_width, a.logical_height};
    });
    if (!s) return std::nullopt;
    auto x = to_int(s->physical_x + (p.x - s->logical_x) * s->scale);
    auto y = to_int(s->physical_y + (p.y - s->logical_y) * s->scale);
    if (!x || !y) return std::nullopt;
    return PhysicalPoint{*x, *y};
}

std::optional<LogicalPoint> to_logical(std::span<const ScreenArea> screens, PhysicalPoint p) {
    const ScreenArea* s = holder(screens, p.x, p.y, [](const ScreenArea& a) {
        return Box{double(a.physical_x), double(a.physical_y), double(a.physical_width), double(a.physical_height)};
    });
    if (!s) return std::nullopt;
    return LogicalPoint{s->logical_x + (p.x - s->physical_x) / s->scale,
                        s->logical_y + (p.y - s->physical_y) / s->scale};
}

} // namespace orvane::window
