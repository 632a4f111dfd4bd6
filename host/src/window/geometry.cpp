/*
 * Calculates window placement, hit tests and text conversions from the values passed in, without
 * touching a window or shared state. Placement starts from the bottom-right corner of a work area;
 * a resize keeps a window in that corner or pushes a grown one back inside. Two tests tell whether
 * a saved position is still on a display and whether the cursor is over the interactive part.
 * Position text is written and parsed by a matching pair, and malformed position or accelerator
 * text gives an empty or failed result.
 */
#include "window/geometry.h"

#include "platform/hotkey.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace orvane::window {
namespace {

// toupper is undefined for negative arguments, hence the detour through unsigned char for
// non-ASCII bytes.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// WINDOW_MARGIN on `monitor`, in its physical pixels.
int margin_on(const Monitor& monitor) {
    // 12 at scale 1.5 gives 18. NaN needs its own test because clamp returns it unchanged, and
    // casting it to int is undefined.
    const double m = std::round(WINDOW_MARGIN * monitor.scale_factor);
    return std::isnan(m) ? 0
                         : static_cast<int>(std::clamp(m, double(std::numeric_limits<int>::min()),
                                                       double(std::numeric_limits<int>::max())));
}

} // namespace

// A work area starting at (1920, 0), 2560x1400 at scale 1.5, puts a 400x300 window at (4480 - 418,
// 1400 - 318) = (4062, 1082). A window larger than the area gets a corner above or left of it;
// resized_position corrects for that.
Point bottom_right_position(const Monitor& monitor, Size outer) {
    const int margin = margin_on(monitor);
    return {monitor.x + monitor.width - (outer.width + margin), monitor.y + monitor.height - (outer.height + margin)};
}

std::optional<double> usable_window_scale(double scale) {
    constexpr double hair = 1e-9;
    if (!std::isfinite(scale) || scale < MIN_WINDOW_SCALE - hair || scale > MAX_WINDOW_SCALE + hair)
        return std::nullopt;
    return std::clamp(scale, MIN_WINDOW_SCALE, MAX_WINDOW_SCALE);
}

// The sides are rounded separately, halves away from zero: 333 at 1.5 is 499.5 and becomes 500.
Size scaled_size(Size defined, double scale) {
    return {static_cast<int>(std::lround(defined.width * scale)),
            static_cast<int>(std::lround(defined.height * scale))};
}

namespace {

// Length shared by two intervals: 0..100 and 60..200 share 40. Apart, the difference is negative
// and becomes 0; otherwise two negative axes would multiply into a positive area.
long long overlap(long long a0, long long a1, long long b0, long long b1) {
    return std::max(0LL, std::min(a1, b1) - std::max(a0, b0));
}

// One axis of a resize: the new near edge of a window from `at` that grew
// from `before` to `after` against the work area from `lo` to `hi`.
long long fit_axis(long long at, int before, int after, long long lo, long long hi, long long margin) {
    // A side that shrank, kept its size or still fits doesn't move, even if the window already
    // hung over the near edge.
    if (after <= before || at + after <= hi) return at;
    // From 1700, growing 300 to 400 in 0..1920 with margin 12, the edge moves to 1920 - 12 - 400 =
    // 1508. At 2000 wide that would be -92, so the near margin wins and gives 12.
    return std::max(lo + margin, hi - margin - after);
}

} // namespace

// Picks the monitor that the old rectangle covers most, then either keeps the window in that
// monitor's corner or fits each axis by itself.
Point resized_position(Point position, Size before, Size after, const std::vector<Monitor>& monitors) {
    if (before.width == after.width && before.height == after.height) return position;
    const Monitor* best = nullptr;
    long long best_area = 0;
    for (const auto& m : monitors) {
        const long long area = overlap(position.x, static_cast<long long>(position.x) + before.width, m.x,
                                       static_cast<long long>(m.x) + m.width) *
                               overlap(position.y, static_cast<long long>(position.y) + before.height, m.y,
                                       static_cast<long long>(m.y) + m.height);
        // The strict comparison gives a tie to the monitor listed first, and a monitor without
        // overlap is not chosen.
        if (area > best_area) {
            best_area = area;
            best = &m;
        }
    }
    // A window that lay on no monitor has no work area to fit, so it stays where it is.
    if (!best) return position;
    const int margin = margin_on(*best);
    const Point corner = bottom_right_position(*best, before);
    // One pixel of slack absorbs rounding. On 1920x1040 at scale 1, a 300x200 window sits at
    // (1608, 828); resized to 450x300 it goes to (1458, 728). Shrinking follows the corner too,
    // unlike fit_axis.
    if (std::abs(static_cast<long long>(position.x) - corner.x) <= 1 &&
        std::abs(static_cast<long long>(position.y) - corner.y) <= 1) {
        // Its top and left edges stay on the work area however large it grows.
        const Point to = bottom_right_position(*best, after);
        return {std::max(to.x, best->x + margin), std::max(to.y, best->y + margin)};
    }
    const long long x =
        fit_axis(position.x, before.width, after.width, best->x, static_cast<long long>(best->x) + best->width, margin);
    const long long y = fit_axis(position.y, before.height, after.height, best->y,
                                 static_cast<long long>(best->y) + best->height, margin);
    return {static_cast<int>(x), static_cast<int>(y)};
}

// Tests one point, halfway across and 24 pixels down, rather than the whole rectangle, so a window
// partly off screen can still count. With no monitors the answer is false. The sums use long long
// since saved coordinates may be near the int limits.
bool probe_on_a_display(Point saved, Size outer, const std::vector<Monitor>& monitors) {
    const long long px = static_cast<long long>(saved.x) + outer.width / 2;
    const long long py = static_cast<long long>(saved.y) + RESTORE_PROBE_OFFSET;
    return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
        return m.x <= px && px < static_cast<long long>(m.x) + m.width && m.y <= py &&
               py < static_cast<long long>(m.y) + m.height;
    });
}

// Window position, size and cursor are physical pixels, while the rectangle is unscaled and
// multiplied here. Without a rectangle the scale has no effect. At scale 2, {5, 5, 50, 20} spans
// 10 to 110 across and 10 to 50 down, the far edges excluded.
bool cursor_over(Point window_position, Size inner, double scale, const std::optional<HitRect>& rect, Point cursor) {
    double left = 0, top = 0, right = inner.width, bottom = inner.height;
    if (rect) {
        left = rect->x * scale;
        top = rect->y * scale;
        right = left + rect->width * scale;
        bottom = top + rect->height * scale;
    }
    const double dx = double(cursor.x) - double(window_position.x);
    const double dy = double(cursor.y) - double(window_position.y);
    // Written so that any comparison with a NaN makes the answer "outside".
    return left <= dx && dx < right && top <= dy && dy < bottom;
}

// Both kinds of test are needed: infinity is greater than 0, and zero is finite.
bool usable_rect(const HitRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           r.width > 0 && r.height > 0;
}

std::string position_text(Point position) {
    return "{\"x\":" + std::to_string(position.x) + ",\"y\":" + std::to_string(position.y) + "}";
}

std::optional<Point> parse_position(std::string_view text) {
    // Parsing without exceptions turns broken text into a discarded value, which the object test
    // rejects.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto read_int = [&](const char* key) -> std::optional<int> {
        auto it = j.find(key);
        if (it == j.end()) return std::nullopt;
        // The parser stores 40 as unsigned and -8 as signed, so both branches are used. Unsigned
        // goes first because is_number_integer accepts it too, and a huge value would wrap as
        // int64. Fractions and strings match neither.
        if (it->is_number_unsigned()) {
            auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(v);
        }
        if (it->is_number_integer()) {
            auto v = it->get<std::int64_t>();
            if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
            return static_cast<int>(v);
        }
        return std::nullopt;
    };
    auto x = read_int("x");
    auto y = read_int("y");
    if (!x || !y) return std::nullopt;
    return Point{*x, *y};
}

// "Ctrl + Alt + K" splits into CTRL, ALT and K after trimming: modifiers 2 | 4 = 6, key "K". The
// first bad part ends parsing with an error.
Result<KeyCombo> parse_accelerator(std::string_view accelerator) {
    KeyCombo combo;
    if (accelerator.empty()) return Result<KeyCombo>::fail("empty accelerator");
    std::size_t start = 0;
    std::vector<std::string> parts;
    while (true) {
        const auto plus = accelerator.find('+', start);
        auto token = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        // An empty part comes from a leading, doubled or trailing '+', so the plus character
        // itself can't be given as a key.
        if (token.empty()) return Result<KeyCombo>::fail("empty key name in '" + std::string(accelerator) + "'");
        parts.push_back(upper(token));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& m = parts[i];
        unsigned bit = 0;
        if (m == "SHIFT") bit = KeyCombo::Shift;
        else if (m == "CONTROL" || m == "CTRL" || m == "COMMANDORCONTROL" || m == "CMDORCTRL" || m == "COMMANDORCTRL" ||
                 m == "CMDORCONTROL")
            bit = KeyCombo::Control;
        else if (m == "ALT" || m == "OPTION") bit = KeyCombo::Alt;
        else if (m == "SUPER" || m == "META" || m == "COMMAND" || m == "CMD") bit = KeyCombo::Super;
        else return Result<KeyCombo>::fail("unknown modifier " + m);
        combo.modifiers |= bit;
    }
    const auto& key = parts.back();
    // The key test is left to the platform layer, which gets the name trimmed and upper-cased.
    if (!platform::is_hotkey_key(key)) return Result<KeyCombo>::fail("unknown key " + key);
    combo.key = key;
    return {combo, {}};
}

std::string format_number(double value) {
    // NaN and infinities are handled first, so their spelling is fixed here and not left to
    // to_chars.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation without a precision gives the fewest digits that read
    // back to the same double, and never an exponent.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";
    return std::string(buf, end);
}

} // namespace orvane::window
