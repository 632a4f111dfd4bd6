// Logical/physical mapping over screens of mixed scale, including screens
// left of and above the primary (negative origins).
#include "window/screen_map.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using namespace orvane::window;

namespace {

// A screen as Qt reports it: its top-left corner kept at the physical
// position, its size divided by the scale.
ScreenArea screen(int px, int py, int pw, int ph, double scale) {
    return {double(px), double(py), std::round(pw / scale), std::round(ph / scale), px, py, pw, ph, scale};
}

// Primary 1920x1080 at 100 %; left of it a 2560x1440 screen at 150 %; above
// it a 3840x2160 screen at 200 %; right of it a 2560x1440 screen at 125 %.
const std::vector<ScreenArea> kDesk = {
    screen(0, 0, 1920, 1080, 1.0),
    screen(-2560, 0, 2560, 1440, 1.5),
    screen(0, -2160, 3840, 2160, 2.0),
    screen(1920, 0, 2560, 1440, 1.25),
};

} // namespace

TEST(ScreenMap, EachLogicalPointLandsOnItsScreensPhysicalPixel) {
    struct Case {
        const char* where;
        LogicalPoint logical;
        PhysicalPoint physical;
    };
    const Case cases[] = {
        {"primary", {100, 100}, {100, 100}},
        {"left at 150 %, near its corner", {-2560 + 100, 50}, {-2560 + 150, 75}},
        {"left at 150 %, its last logical column", {-2560 + 1706, 959}, {-2560 + 2559, 1439}},
        {"above at 200 %", {960, -2160 + 540}, {1920, -1080}},
        {"right at 125 %", {1920 + 800, 400}, {1920 + 1000, 500}},
        {"primary's last pixel", {1919, 1079}, {1919, 1079}},
    };
    for (const auto& c : cases) {
        auto p = to_physical(kDesk, c.logical);
        ASSERT_TRUE(p) << c.where;
        EXPECT_EQ(p->x, c.physical.x) << c.where;
        EXPECT_EQ(p->y, c.physical.y) << c.where;
    }
}

TEST(ScreenMap, PhysicalPixelsRoundTripOnEveryScreen) {
    for (const auto& s : kDesk) {
        for (int i = 0; i <= 8; ++i) {
            const PhysicalPoint p{s.physical_x + (s.physical_width - 1) * i / 8,
                                  s.physical_y + (s.physical_height - 1) * i / 8};
            auto l = to_logical(kDesk, p);
            ASSERT_TRUE(l);
            auto back = to_physical(kDesk, *l);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->x, p.x) << "screen at " << s.physical_x << "," << s.physical_y << " step " << i;
            EXPECT_EQ(back->y, p.y) << "screen at " << s.physical_x << "," << s.physical_y << " step " << i;
        }
    }
}

TEST(ScreenMap, APointBetweenScreensBelongsToTheNearestOne) {
    // The left screen is 1707 logical pixels wide, so it ends at logical x -853
    // and -853..0 is a gap: -10 is nearer the primary, -850 nearer the left one.
    auto p = to_physical(kDesk, {-10, 20});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, -10);
    EXPECT_EQ(p->y, 20);
    auto q = to_physical(kDesk, {-2560 + 1710, 20}); // just past the left screen's edge
    ASSERT_TRUE(q);
    EXPECT_EQ(q->x, -2560 + 2565);
}

TEST(ScreenMap, NothingWithoutAUsableScreenOrPoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(to_physical({}, {0, 0}));
    EXPECT_FALSE(to_logical({}, {0, 0}));
    const std::vector<ScreenArea> broken = {{0, 0, 1920, 1080, 0, 0, 1920, 1080, 0.0},
                                            {0, 0, 1920, 1080, 0, 0, 1920, 1080, nan},
                                            {0, 0, 0, 1080, 0, 0, 0, 1080, 1.0}};
    EXPECT_FALSE(to_physical(broken, {10, 10}));
    EXPECT_FALSE(to_physical(kDesk, {nan, 10}));
    EXPECT_FALSE(to_physical(kDesk, {1e300, 10}));
}
