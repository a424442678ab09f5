#pragma once
// The two state files of the windows that show saved apps outside the main window: "desktop-widgets.json"
// (the desktop widgets open at the last save, reopened at the next start) and "app-windows.json" (the last
// rectangle of each app's own window). Reading and writing the texts only; the files themselves are written
// by their owners through the one atomic write.
//
// Pure functions, thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/winstate.hpp"

namespace brelin {

// Window rectangles are the main window's `Rect` (physical pixels: outer position, inner size).

// One desktop widget to reopen.
struct SavedWidget {
    std::uint64_t app_id = 0;
    std::optional<Rect> rect;
    bool pinned = false;

    bool operator==(const SavedWidget&) const = default;
};

// The widgets of "desktop-widgets.json", in file order. Anything that is not an array of objects each with
// one valid "app_id" (and at most one boolean "pinned") makes the whole file count as empty; a missing,
// repeated or out-of-range rectangle field only leaves that widget without a rectangle. Other keys are
// ignored.
std::vector<SavedWidget> parse_desktop_widgets(std::string_view text);

// The file's text: pretty-printed with two spaces, "app_id", the rectangle when known, "pinned" only when
// true; "[]" for none; no line break at the end.
std::string desktop_widgets_text(const std::vector<SavedWidget>& widgets);

using AppWindowRects = std::map<std::uint64_t, Rect>;

// The rectangles of "app-windows.json": one object from decimal app ids to {"x","y","w","h"} objects (other
// keys inside ignored) or [x, y, w, h] arrays; a later duplicate id wins. Anything else is an error (the
// caller then starts from an empty map).
std::optional<AppWindowRects> parse_app_windows(std::string_view text);

// The file's text: pretty-printed, ascending ids, each rectangle as an object; "{}" for none.
std::string app_windows_text(const AppWindowRects& rects);

}  // namespace brelin
