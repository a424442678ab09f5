/*
 * Pins down what place_widget() returns for a remembered rectangle, a hand-built screen layout and
 * a count of open widgets. A table runs against one monitor at two scales; a second test builds
 * layouts the table cannot express: two monitors, no primary, a scale of NaN.
 */
#include "app/desktop_widgets/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brelin {
namespace {

// One 1920 × 1080 monitor with a 40-pixel panel along the top.
ScreenLayout one_monitor(double scale = 1) {
    ScreenLayout screen;
    screen.monitors = {{0, 0, 1920, 1080}};
    screen.primary = ScreenLayout::Primary{scale, {0, 40, 1920, 1040}};
    return screen;
}

struct PlaceCase {
    const char* name;
    std::optional<Rect> remembered;
    double scale;
    std::size_t open;
    std::optional<Rect> expected;
};

TEST(WidgetPlacement, RememberedPlaceWhileOnAMonitorElseTopRightOfTheWorkArea) {
    // A fresh place is 420 × 600 with a margin of 24, all times the scale, plus one more margin
    // per open widget: scale 1.5 with one open gives 2 * 36 = 72. A remembered place is measured
    // against the monitor, not the work area: the one at y -160 ends at 40, under the panel, and
    // is still kept.
    const PlaceCase cases[] = {
        {"first widget", std::nullopt, 1, 0, Rect{1920 - 420 - 24, 40 + 24, 420, 600}},
        {"third widget: two margins further", std::nullopt, 1, 2,
         Rect{1920 - 420 - 24 - 48, 40 + 24 + 48, 420, 600}},
        {"scale 1.5", std::nullopt, 1.5, 0, Rect{1920 - 630 - 36, 40 + 36, 630, 900}},
        {"scale 1.5, one open", std::nullopt, 1.5, 1, Rect{1920 - 630 - 72, 40 + 72, 630, 900}},
        {"kept", Rect{100, 100, 300, 200}, 1, 3, Rect{100, 100, 300, 200}},
        {"a tiny size is kept as it is", Rect{100, 100, 100, 50}, 1, 0, Rect{100, 100, 100, 50}},
        {"overlap of 40 across", Rect{1880, 500, 300, 200}, 1, 0, Rect{1880, 500, 300, 200}},
        {"overlap of 39 across", Rect{1881, 500, 300, 200}, 1, 0, Rect{1476, 64, 420, 600}},
        {"overlap of 40 down", Rect{500, -160, 300, 200}, 1, 0, Rect{500, -160, 300, 200}},
        {"overlap of 39 down", Rect{500, -161, 300, 200}, 1, 0, Rect{1476, 64, 420, 600}},
        {"on an unplugged monitor", Rect{2500, 100, 300, 200}, 1, 0, Rect{1476, 64, 420, 600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_widget(c.remembered, one_monitor(c.scale), c.open), c.expected) << c.name;
}

TEST(WidgetPlacement, SecondMonitorKeepsItsWindowsAndNoPrimaryLeavesThePlaceToTheSystem) {
    ScreenLayout two = one_monitor();
    two.monitors.push_back({1920, 0, 1280, 1024});
    // x 2500 lies within the second monitor, which spans 1920 to 3200. The extra parentheses keep
    // the macro from splitting the braced list at its commas.
    EXPECT_EQ(place_widget(Rect{2500, 100, 300, 200}, two, 0), (Rect{2500, 100, 300, 200}));

    ScreenLayout none;
    none.monitors = {{0, 0, 1920, 1080}};
    EXPECT_EQ(place_widget(std::nullopt, none, 0), std::nullopt);
    EXPECT_EQ(place_widget(Rect{5000, 0, 10, 10}, none, 0), std::nullopt);

    // A scale that is not a number counts as 0: no size, no margin.
    ScreenLayout odd = one_monitor(std::nan(""));
    EXPECT_EQ(place_widget(std::nullopt, odd, 0), (Rect{1920, 40, 0, 0}));
}

}  // namespace
}  // namespace brelin
