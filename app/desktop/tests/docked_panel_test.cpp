// Where the panel docked at the main window's right edge goes.
#include "app/desktop/docked_panel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brelin {
namespace {

TEST(RightPanelRect, Table) {
    struct Case {
        ClientArea area;
        PanelRect want;
    };
    // The panel wants 460 pixels times the scale but gets at most three fifths of the area: at 1.5
    // that is 690, cut to 600 of 1000. A width of 301 allows 180.6, rounded down to 180. A scale
    // that is not a number gives width 0 at the right edge, and a right edge beyond the 32-bit
    // range is held at its maximum before the width is taken off.
    const Case cases[] = {
        {{100, 50, 1000, 700, 1.5}, {100 + 1000 - 600, 50, 600, 700}},  // 690 is above three fifths
        {{100, 50, 1000, 700, 1.0}, {100 + 540, 50, 460, 700}},
        {{0, 0, 301, 200, 1.0}, {121, 0, 180, 200}},
        {{-1920, 10, 2560, 1440, 2.0}, {-1920 + 2560 - 920, 10, 920, 1440}},
        {{0, 0, 0, 0, 1.0}, {0, 0, 0, 0}},
        {{0, 0, 1000, 10, std::numeric_limits<double>::quiet_NaN()}, {1000, 0, 0, 10}},
        {{0, 0, 1000, 10, 1e300}, {400, 0, 600, 10}},
        {{0, 0, 4'000'000'000u, 10, 1.0}, {std::numeric_limits<std::int32_t>::max() - 460, 0, 460, 10}},
    };
    for (const Case& c : cases) {
        auto got = right_panel_rect(c.area);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << c.area.width << " at " << c.area.scale;
    }
    EXPECT_FALSE(right_panel_rect(std::nullopt));
}

TEST(PlaceableRect, ZeroSizesBecomeOne) {
    EXPECT_EQ(placeable_rect({5, 6, 0, 0}), (PanelRect{5, 6, 1, 1}));
    EXPECT_EQ(placeable_rect({5, 6, 7, 8}), (PanelRect{5, 6, 7, 8}));
}

}  // namespace
}  // namespace brelin
