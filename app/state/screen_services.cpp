/*
 * Places a window using the configured column count and announces it only if that worked.
 */
#include "app/state/screen_services.hpp"

#include "app/state/state.hpp"
#include "core/screen.hpp"

namespace brelin {

std::expected<bool, std::string> ScreenServices::place_app_window(AppState& state, std::uint64_t task,
                                                                  Windows& windows, std::uint32_t n,
                                                                  Window record, std::optional<Place> place) {
    auto columns = state.config.with([](const Config& c) { return c.window_columns; });
    auto opened = show_in_window(windows, n, std::move(record), place, static_cast<std::uint32_t>(columns));
    // Tests for a value, not for true: a replaced window gives false and is still announced, while
    // an error is not.
    if (opened) emit_split(task, windows, n);
    return opened;
}

}  // namespace brelin
