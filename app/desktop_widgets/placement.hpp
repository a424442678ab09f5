#pragma once
// Where a desktop widget or app window opens: at its remembered rectangle while that still lies on a
// monitor, else at the top right of the primary monitor's work area, one margin further left and down for
// every window already open. A pure function of the screen, so it is tested without a display.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/desktop_widgets/widget_files.hpp"

namespace brelin {

// A rectangle of the screen in physical pixels.
struct ScreenBox {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
};

struct ScreenLayout {
    // Every monitor's whole rectangle.
    std::vector<ScreenBox> monitors;
    // The primary monitor's scale factor and work area (the screen less panels); none when unknown.
    struct Primary {
        double scale = 1;
        ScreenBox work_area;
    };
    std::optional<Primary> primary;
};

// A remembered rectangle counts while some monitor overlaps it by this much across and down.
inline constexpr std::int64_t kMinOverlap = 40;
// The default size and margin, in logical pixels.
inline constexpr double kWidgetWidth = 420;
inline constexpr double kWidgetHeight = 600;
inline constexpr double kWidgetMargin = 24;

// The rectangle to give the window, or none to leave it where the system puts it (no primary monitor).
// `open_windows` is the number of widgets and app windows already open.
std::optional<Rect> place_widget(const std::optional<Rect>& remembered, const ScreenLayout& screen,
                                 std::size_t open_windows);

}  // namespace brelin
