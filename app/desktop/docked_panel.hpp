#pragma once
// Where a panel docked at the right edge of a window goes (the prompts window beside the main window). Pure:
// the platform layer reads the window's client area and scale and moves the panel. Thread-safe.

#include <cstdint>
#include <optional>

namespace brelin {

// A rectangle in physical pixels of the screen.
struct PanelRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const PanelRect&) const = default;
};

// A window's client area in physical pixels and its scale factor, as the window system reports them.
struct ClientArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1.0;
};

// The panel's width before the limit, in logical pixels.
inline constexpr double kDockedPanelWidth = 460;

// The panel covering the right edge of the client area from top to bottom: 460 logical pixels wide, never
// more than three fifths of the client area. None when the client area could not be read.
std::optional<PanelRect> right_panel_rect(const std::optional<ClientArea>& area);

// The rectangle a window is given: a width or height below 1 becomes 1.
PanelRect placeable_rect(PanelRect rect);

}  // namespace brelin
