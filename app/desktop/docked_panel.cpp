#include "app/desktop/docked_panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brelin {
namespace {

// Truncates toward zero, saturating at the limits of the type; not a number gives 0.
std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<PanelRect> right_panel_rect(const std::optional<ClientArea>& area) {
    if (!area) return std::nullopt;
    const std::int32_t width = static_cast<std::int32_t>(std::min<std::uint32_t>(
        area->width, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    std::int32_t panel = saturating_i32(kDockedPanelWidth * area->scale);
    // Three fifths of the width, in 64 bits so that a wide window cannot overflow the product.
    const auto limit = static_cast<std::int32_t>((static_cast<std::int64_t>(width) * 3) / 5);
    panel = std::max<std::int32_t>(std::min(panel, limit), 0);
    PanelRect rect;
    rect.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(area->x) + width - panel, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()));
    rect.y = area->y;
    rect.width = static_cast<std::uint32_t>(panel);
    rect.height = area->height;
    return rect;
}

PanelRect placeable_rect(PanelRect rect) {
    rect.width = std::max<std::uint32_t>(rect.width, 1);
    rect.height = std::max<std::uint32_t>(rect.height, 1);
    return rect;
}

}  // namespace brelin
