/*
 * Picks the rectangle a window opens at, from the remembered one and the screen it is handed, and
 * keeps no state. A remembered rectangle goes back unchanged once one monitor shows enough of it.
 * Otherwise size, margin and step are scaled to physical pixels and counted from the work area's
 * top right corner. The sums run in 64 bits and are narrowed at the end.
 */
#include "app/desktop_widgets/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brelin {
namespace {

bool overlaps_enough(const Rect& rect, const ScreenBox& monitor) {
    // On a monitor from 0 to 1920, a window at x 1900 shows 20 pixels and fails; one at 1880, if
    // wide enough, shows 40 and passes.
    const std::int64_t left = std::max<std::int64_t>(rect.x, monitor.x);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.w, monitor.x + monitor.w);
    const std::int64_t top = std::max<std::int64_t>(rect.y, monitor.y);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.h, monitor.y + monitor.h);
    return right - left >= kMinOverlap && bottom - top >= kMinOverlap;
}

// value·scale truncated toward zero and held to [low, high]; not a number counts as 0.
std::int64_t scaled(double value, double scale, std::int64_t low, std::int64_t high) {
    const double product = std::trunc(value * scale);
    // The bounds are checked before the cast, since casting a double outside the integer's range
    // is undefined.
    if (std::isnan(product)) return 0;
    if (product <= static_cast<double>(low)) return low;
    if (product >= static_cast<double>(high)) return high;
    return static_cast<std::int64_t>(product);
}

std::int32_t to_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<Rect> place_widget(const std::optional<Rect>& remembered, const ScreenLayout& screen,
                                 std::size_t open_windows) {
    if (remembered &&
        std::any_of(screen.monitors.begin(), screen.monitors.end(),
                    [&](const ScreenBox& monitor) { return overlaps_enough(*remembered, monitor); }))
        return remembered;
    if (!screen.primary) return std::nullopt;
    const double s = screen.primary->scale;
    const ScreenBox& area = screen.primary->work_area;
    constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    const std::int64_t m = scaled(kWidgetMargin, s, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
    const std::int64_t width = scaled(kWidgetWidth, s, 0, kU32);
    const std::int64_t height = scaled(kWidgetHeight, s, 0, kU32);
    // The cap keeps k * m far inside 64 bits.
    const auto k = static_cast<std::int64_t>(std::min<std::size_t>(open_windows, 1u << 20));
    return Rect{to_i32(area.x + area.w - width - m - k * m), to_i32(area.y + m + k * m),
                static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace brelin
