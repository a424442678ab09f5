#pragma once
// The operations on a task's screen: window 0 (the app) and its extra windows tiled by the layout tree of
// store/windows.hpp. Opening, replacing, placing, moving, swapping, closing and resizing windows, the
// automatic placement of a new window, the rectangles of the windows, the texts that tell the model the
// layout, the readers of window arguments and the placeholder page of an empty window.
//
// Plain computation on values: nothing here locks, stores or emits. A caller working on a task's screen
// holds the task lock. Errors are texts for the caller to pass on; a refused operation leaves the screen as
// it was, except where a function says otherwise.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/windows.hpp"

namespace brelin {

// Window 0 and at most 99 extra windows.
inline constexpr std::uint32_t kMaxScreenWindows = 100;

// The reset state: no extra windows, the leaf 0, no pending placement, 4 columns.
Windows reset_windows();

// "right", "left", "below", "above".
std::string_view side_name(Side side);
// "to the right of", "to the left of", "below", "above".
std::string_view side_words(Side side);
std::optional<Side> side_from_name(std::string_view name);

// Reads a place: {"beside": n, "side": "right"} (other keys ignored) or [n, "right"]. The error is the reason
// an argument reader puts after the argument's name ("missing field `side`", "unknown variant `up`, …").
std::expected<Place, std::string> place_from_json(const nlohmann::json& value);

// Passes when n is at most `last`.
std::expected<void, std::string> check_window_number(std::uint32_t last, std::uint32_t n);

// Puts `record` into window n: replaces an open window (false) or opens the next one (true). `columns` is the
// settings' column count, taken when the first extra window opens. Replacing with a place that cannot be
// taken keeps the new record and answers the move's error.
std::expected<bool, std::string> show_in_window(Windows& windows, std::uint32_t n, Window record,
                                                std::optional<Place> place, std::uint32_t columns);
// Moves window a next to window b; no window changes its number.
std::expected<void, std::string> place_beside(Windows& windows, std::uint32_t a, std::uint32_t b, Side side);
// Closes window n; the windows after it move down one number, and an empty one among them takes the title
// of its new number ("Window 3" that became window 2 is "Window 2"). Gives the numbers of those renamed, so
// that the caller shows their new pages.
std::expected<std::vector<std::uint32_t>, std::string> close_window_at(Windows& windows, std::uint32_t n);
// Gives window n the share `percent` of its split; the others keep their proportions.
std::expected<void, std::string> resize_split_at(Windows& windows, std::uint32_t n, double percent);
// Sets the sizes of the split at `path` (child indexes from the root) from the page's shares.
std::expected<void, std::string> resize_split_by_path(Windows& windows,
                                                      const std::vector<std::uint32_t>& path,
                                                      const std::vector<double>& sizes);
// The two windows trade places among the leaves; their records stay.
void swap_window_leaves(Node& tree, std::uint32_t a, std::uint32_t b);

// The child index at each level down to window n's leaf (empty for the root leaf), or none.
std::optional<std::vector<std::size_t>> find_window_path(const Node& tree, std::uint32_t n);
// Adds window n beside the node at `path` on `side`. Even: every part of the split gets an equal share;
// otherwise n takes half of its neighbour's share. A path that cannot be walked adds nothing.
void insert_window(Node& tree, const std::vector<std::size_t>& path, Side side, std::uint32_t n, bool even);
// Places window n where the screen's shape asks: next in a plain grid, else splitting the largest window.
void auto_place(Windows& windows, std::uint32_t n);
// Takes window n's leaf out of the first split holding it, with its size.
bool remove_window_leaf(Node& tree, std::uint32_t n);

struct WindowRect {
    std::uint32_t window = 0;
    double x = 0, y = 0, width = 0, height = 0;  // percent of the screen
};
// Every leaf's rectangle, in depth-first order.
std::vector<WindowRect> window_rects(const Node& tree);

// One line: "down[50% right[50% 0, 50% 1], 50% 2]".
std::string layout_text(const Node& tree);
// A sentence for the model on what is on screen.
std::string describe_windows(const Windows& windows);
// " The user made room … for the next window: …", or empty without a pending placement.
std::string pending_room_note(const std::optional<Place>& pending);

// The `window` entry of a tool call's arguments: missing or null gives `fallback`.
std::expected<std::uint32_t, std::string> window_number_arg(const nlohmann::json& args,
                                                            std::uint32_t fallback);
// The page a window shows, as the tool that reads it answers; `app_page` is window 0's title and page.
struct TitledPage {
    std::string title;
    std::string html;
};
std::expected<std::string, std::string> window_page_arg(const Windows& windows, const nlohmann::json& args,
                                                        const std::optional<TitledPage>& app_page);

// The page an empty window with title `title` shows.
std::string placeholder_page(std::string_view title);
// "Window <n>", its placeholder page, a shell window.
Window placeholder_window(std::uint32_t n);
bool is_placeholder_window(const Window& window);
// The page, with the older placeholder form of `title` replaced by the current one.
std::string upgrade_placeholder_page(std::string_view title, std::string page);

}  // namespace brelin
