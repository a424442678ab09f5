#pragma once
// The in-app browser's rules, without any window code: where its view may go, its navigation actions and
// its texts. The view itself is the platform layer's (app/platform/browser_view.hpp), reached through the
// desktop shell. Thread-safe.

#include <expected>
#include <string>
#include <string_view>

namespace brelin {

// The area of the main window's stage the view covers, in logical pixels; sides below 1 become 1.
struct BrowserRect {
    double x = 0, y = 0, width = 1, height = 1;
};

enum class BrowserAction { back, forward, reload };

// "back", "forward" or "reload"; any other text: "Unknown browser action `<text>`.".
std::expected<BrowserAction, std::string> browser_action(std::string_view text);

// Whether the view may go to the address: only "http", "https", "about", "blob" and "data" addresses.
bool browser_may_navigate(std::string_view address);

// Whether a page in the view that asks for a new window gets the address loaded in the view itself.
bool browser_opens_in_place(std::string_view address);

inline constexpr std::string_view kBrowserNotOpen = "The browser is not open.";
inline constexpr std::string_view kBrowserNoMainWindow = "main window not found";
inline constexpr std::string_view kBrowserOpenFailed = "Could not open the browser view: ";

}  // namespace brelin
