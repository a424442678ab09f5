/*
 * Edits and describes a binary-or-wider tree of splits whose leaves are window numbers, kept in
 * step with the list of extra window records. Window k has its record at extra[k - 1], so opening
 * and closing change both the list and the tree. Callers name windows by number; find_window_path
 * turns a number into child indexes, and insert_window or remove_window_leaf then edits the tree
 * there. A path is valid only until the next structural change. Operations that take the whole
 * Windows value and change its tree finish with relayout, except auto_place, whose caller does it.
 */
#include "core/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "base/try.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

constexpr std::string_view kPlaceholderStyle =
    "position:fixed;inset:0;display:grid;place-items:center;font:600 15px system-ui,sans-serif;opacity:.45";
// Still needed by upgrade_placeholder_page, which recognises an older placeholder by its full
// text; changing a character here would leave such pages as they are.
constexpr std::string_view kOlderPlaceholderStyle =
    "height:100vh;display:grid;place-items:center;font:600 15px system-ui,sans-serif;opacity:.45";

// The result is compared character by character with window pages, so the markup is part of how an
// empty window is recognised, not just how it looks.
std::string placeholder_with_style(std::string_view style, std::string_view title) {
    std::string page = "<div style=\"";
    page += style;
    page += "\">";
    page += title;
    page += "</div>";
    return page;
}

// Only the axis is decided here: left and right share SplitDir::Right, above and below share
// SplitDir::Down. goes_after supplies the other half, the order along that axis.
SplitDir direction_of(Side side) {
    return side == Side::Right || side == Side::Left ? SplitDir::Right : SplitDir::Down;
}

bool goes_after(Side side) {
    return side == Side::Right || side == Side::Below;
}

std::uint32_t window_count(const Windows& windows) {
    return static_cast<std::uint32_t>(windows.extra.size());
}

// Whole percentages of `shares` with the least share of their count; equal parts should that fail.
std::vector<std::uint32_t> whole_shares(std::vector<double> shares) {
    // Raises zero and negative shares to a small positive value before normalize_sizes sees them.
    for (double& s : shares) s = std::max(s, 0.01);
    auto whole = normalize_sizes(shares, least_share(shares.size()));
    return whole ? *whole : std::vector<std::uint32_t>(shares.size(), 1);
}

// Adds n to `split` at `index`, next to the child at `neighbour` (an index before the insertion).
void add_sibling(Node& split, std::size_t index, std::size_t neighbour, std::uint32_t n, bool even) {
    const std::size_t k = split.children.size();
    std::vector<double> sizes(k);
    // A child without a stored size counts as 1, so sizes ends up with one entry for each child
    // even if the split came in with too few.
    for (std::size_t i = 0; i < k; ++i) sizes[i] = i < split.sizes.size() ? split.sizes[i] : 1.0;
    double added = 0;
    if (even) {
        // Shrinks the present children in proportion to make room for an equal part. With three
        // children summing to 100, each is multiplied by 3/4 and the new one gets 25.
        const double factor = static_cast<double>(k) / static_cast<double>(k + 1);
        for (double& s : sizes) s *= factor;
        added = 100.0 / static_cast<double>(k + 1);
    } else {
        // Only the neighbour pays for the new window: a neighbour at 60 becomes 30 and the new
        // child gets 30. This must happen before the insertions below, which can shift the
        // neighbour's index.
        added = sizes[neighbour] / 2;
        sizes[neighbour] /= 2;
    }
    sizes.insert(sizes.begin() + static_cast<std::ptrdiff_t>(index), added);
    split.children.insert(split.children.begin() + static_cast<std::ptrdiff_t>(index), Node::make_leaf(n));
    split.sizes = whole_shares(std::move(sizes));
}

// Depth-first search that uses path as its stack: an index is pushed before descending and popped
// when that branch fails. On success the path holds the whole way down; on failure it is back to
// what it was on entry.
bool find_path_into(const Node& node, std::uint32_t n, std::vector<std::size_t>& path) {
    if (!node.is_split) return node.leaf == n;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        path.push_back(i);
        if (find_path_into(node.children[i], n, path)) return true;
        path.pop_back();
    }
    return false;
}

// Closes the gap in the numbering after window n is gone: with n = 2, leaves 3 and 4 become 2 and
// 3, matching the records that moved down in the list.
void lower_leaves_above(Node& node, std::uint32_t n) {
    if (!node.is_split) {
        if (node.leaf > n) --node.leaf;
        return;
    }
    for (auto& child : node.children) lower_leaves_above(child, n);
}

// Each size is a percentage of the node's own extent, not of the screen, so nested shares
// multiply: a 50% child in a row 50 high and 100 wide gets a rectangle 50 by 50.
void rects_into(const Node& node, double x, double y, double width, double height,
                std::vector<WindowRect>& out) {
    if (!node.is_split) {
        out.push_back(WindowRect{node.leaf, x, y, width, height});
        return;
    }
    // A child without a size has no extent to give, so it and its leaves get no rectangle.
    const std::size_t laid = std::min(node.children.size(), node.sizes.size());
    double offset = 0;
    for (std::size_t i = 0; i < laid; ++i) {
        const double share = node.sizes[i] / 100.0;
        if (node.split == SplitDir::Right) {
            rects_into(node.children[i], x + offset, y, width * share, height, out);
            offset += width * share;
        } else {
            rects_into(node.children[i], x, y + offset, width, height * share, out);
            offset += height * share;
        }
    }
}

void layout_text_into(const Node& node, std::string& out) {
    if (!node.is_split) {
        out += std::to_string(node.leaf);
        return;
    }
    out += node.split == SplitDir::Right ? "right[" : "down[";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(i < node.sizes.size() ? node.sizes[i] : 0);
        out += "% ";
        layout_text_into(node.children[i], out);
    }
    out += "]";
}

bool all_leaves(const Node& split) {
    return std::all_of(split.children.begin(), split.children.end(),
                       [](const Node& c) { return !c.is_split; });
}

// The windows per row when the screen is laid out as rows of leaves, else none.
std::optional<std::vector<std::size_t>> grid_rows(const Node& tree) {
    // A lone leaf counts as one row of one window, which lets auto_place start a grid from the
    // reset screen.
    if (!tree.is_split) return std::vector<std::size_t>{1};
    if (tree.split == SplitDir::Right) {
        if (!all_leaves(tree)) return std::nullopt;
        return std::vector<std::size_t>{tree.children.size()};
    }
    std::vector<std::size_t> rows;
    for (const Node& row : tree.children) {
        if (!row.is_split) {
            // A bare leaf under a downward split is a row with one window, the form a new row has
            // before its second window arrives.
            rows.push_back(1);
        } else if (row.split == SplitDir::Right && all_leaves(row)) {
            rows.push_back(row.children.size());
        } else {
            return std::nullopt;
        }
    }
    return rows;
}

std::expected<std::uint32_t, std::string> read_window_number(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<std::uint32_t>(n);
    }
    if (value.is_number_integer())
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
    return std::unexpected(invalid_type(value, "u32"));
}

std::expected<Side, std::string> read_side(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
    const auto& name = value.get_ref<const std::string&>();
    if (auto side = side_from_name(name)) return *side;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `right`, `left`, `below`, `above`", name));
}

}  // namespace

Windows reset_windows() {
    return Windows{};
}

std::string_view side_name(Side side) {
    switch (side) {
        case Side::Right:
            return "right";
        case Side::Left:
            return "left";
        case Side::Below:
            return "below";
        case Side::Above:
            return "above";
    }
    // Reached only by a value outside the four enumerators; the same holds for the last return of
    // side_words.
    return "right";
}

std::string_view side_words(Side side) {
    switch (side) {
        case Side::Right:
            return "to the right of";
        case Side::Left:
            return "to the left of";
        case Side::Below:
            return "below";
        case Side::Above:
            return "above";
    }
    return "to the right of";
}

// Compares against side_name, so reading and writing cannot drift apart. The match is exact and
// case-sensitive.
std::optional<Side> side_from_name(std::string_view name) {
    for (Side side : {Side::Right, Side::Left, Side::Below, Side::Above}) {
        if (side_name(side) == name) return side;
    }
    return std::nullopt;
}

std::expected<Place, std::string> place_from_json(const nlohmann::json& value) {
    // Both accepted forms, object and pair, only set these two pointers, so the number and the
    // side are read and refused in the same way for either.
    const nlohmann::json* beside = nullptr;
    const nlohmann::json* side = nullptr;
    if (value.is_object()) {
        auto b = value.find("beside");
        if (b == value.end()) return std::unexpected(missing_field("beside"));
        auto s = value.find("side");
        if (s == value.end()) return std::unexpected(missing_field("side"));
        beside = &*b;
        side = &*s;
    } else if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct Place with 2 elements", value.size()));
        beside = &value[0];
        side = &value[1];
    } else {
        return std::unexpected(invalid_type(value, "struct Place"));
    }
    auto n = TRY(read_window_number(*beside));
    auto s = TRY(read_side(*side));
    return Place{n, s};
}

std::expected<void, std::string> check_window_number(std::uint32_t last, std::uint32_t n) {
    if (n <= last) return {};
    // `last` is the highest open number, which equals the count of extra windows; 0 therefore
    // means the app is alone.
    if (last == 0) return std::unexpected(std::string("Only window 0 (the app) is on screen."));
    return std::unexpected(fmt::format("There is no window {}; the windows on screen are 0 to {}.", n, last));
}

std::expected<bool, std::string> show_in_window(Windows& windows, std::uint32_t n, Window record,
                                                std::optional<Place> place, std::uint32_t columns) {
    // The count of extra windows is also the highest number in use: numbers 1 to count replace a
    // window, and count + 1 opens one.
    const std::uint32_t count = window_count(windows);
    if (n == 0) return std::unexpected(std::string("Window 0 is the app itself; use render_ui for it."));
    if (n > count + 1)
        return std::unexpected(fmt::format(
            "Windows are numbered one after another: {} is the next one to open (there are {} now).",
            count + 1, count + 1));
    if (n <= count) {
        // The record is stored before the move is tried, so an error from place_beside leaves the
        // new content in the old position.
        windows.extra[n - 1] = std::move(record);
        if (!place) return false;
        TRY(place_beside(windows, n, place->beside, place->side));
        return false;
    }
    // From here n is count + 1. Window 0 takes one of the 100 places, so 99 extra windows is the
    // limit.
    if (count >= kMaxScreenWindows - 1)
        return std::unexpected(std::string("A screen holds at most 100 windows."));
    if (place) {
        // Checked against the count before opening, so the new window cannot be placed beside
        // itself, and a refusal comes before anything is changed.
        TRY(check_window_number(count, place->beside));
    }
    // The column count is taken only when no extra window is open, so later calls do not alter the
    // grid under way; closing all extra windows lets the next opening take it again.
    if (count == 0) windows.columns = std::clamp<std::uint32_t>(columns, 1, 20);
    windows.extra.push_back(std::move(record));
    // A place in the call wins over the pending one. The pending place is cleared either way,
    // since it serves only one opening.
    std::optional<Place> where = place ? place : windows.pending;
    windows.pending.reset();
    if (!where) {
        auto_place(windows, n);
    } else {
        // If the neighbour has no leaf, the empty path stands for the root, and the window goes
        // along the edge of the whole screen.
        auto path = find_window_path(windows.tree, where->beside);
        insert_window(windows.tree, path.value_or(std::vector<std::size_t>{}), where->side, n, false);
    }
    relayout(windows);
    return true;
}

std::expected<void, std::string> place_beside(Windows& windows, std::uint32_t a, std::uint32_t b, Side side) {
    const std::uint32_t count = window_count(windows);
    if (auto ok = check_window_number(count, a); !ok) return ok;
    if (auto ok = check_window_number(count, b); !ok) return ok;
    if (a == b) return std::unexpected(std::string("A window cannot be placed next to itself."));
    const bool alone = !windows.tree.is_split && windows.tree.leaf == a;
    if (alone || !find_window_path(windows.tree, a))
        return std::unexpected(fmt::format("Window {} cannot be moved.", a));
    // The leaf must go before b's path is looked up, because erasing it shifts the indexes after
    // it. In right[0, 1, 2], moving 0 beside 2 changes the path of 2 from index 2 to index 1.
    remove_window_leaf(windows.tree, a);
    normalize_tree(windows.tree);
    auto path = find_window_path(windows.tree, b);
    insert_window(windows.tree, path.value_or(std::vector<std::size_t>{}), side, a, false);
    relayout(windows);
    return {};
}

std::expected<std::vector<std::uint32_t>, std::string> close_window_at(Windows& windows, std::uint32_t n) {
    const std::uint32_t count = window_count(windows);
    if (n == 0) return std::unexpected(std::string("Window 0 is the app itself and cannot be closed."));
    if (n > count)
        return std::unexpected(fmt::format("There is no window {} (there are {} now).", n, count + 1));
    windows.extra.erase(windows.extra.begin() + (n - 1));
    // A pending place refers to a window by number, so it is dropped with the closed window or
    // follows its neighbour to the lower number.
    if (windows.pending) {
        if (windows.pending->beside == n) {
            windows.pending.reset();
        } else if (windows.pending->beside > n) {
            --windows.pending->beside;
        }
    }
    // Removal has to precede the renumbering; otherwise leaf n + 1 would become a second leaf n
    // and either could be taken out.
    remove_window_leaf(windows.tree, n);
    lower_leaves_above(windows.tree, n);
    relayout(windows);
    std::vector<std::uint32_t> renamed;
    // The record list is already shortened, so this visits just the windows whose number changed;
    // those before n keep theirs.
    for (std::uint32_t k = n; k <= windows.extra.size(); ++k) {
        Window& window = windows.extra[k - 1];
        // Skips windows with real content and empty ones whose title already fits. An empty window
        // titled "Window 3" that is now number 2 passes on to be rebuilt.
        if (!is_placeholder_window(window) || window.title == placeholder_window(k).title) continue;
        // placeholder_window makes a shell window, so the earlier flag is carried over the
        // rebuild.
        const bool shell = window.shell;
        window = placeholder_window(k);
        window.shell = shell;
        renamed.push_back(k);
    }
    return renamed;
}

std::expected<void, std::string> resize_split_at(Windows& windows, std::uint32_t n, double percent) {
    if (auto ok = check_window_number(window_count(windows), n); !ok) return ok;
    auto path = find_window_path(windows.tree, n);
    // An empty path means the root is the leaf itself, with no split around it to resize.
    if (!path || path->empty())
        return std::unexpected(std::string("The app is alone on screen; there is nothing to share."));
    Node* parent = &windows.tree;
    // Stops one index short of the end, at the split that holds the leaf; the last index is the
    // leaf's place in that split.
    for (std::size_t i = 0; i + 1 < path->size(); ++i) {
        if (!parent->is_split || (*path)[i] >= parent->children.size())
            return std::unexpected(std::string("There is no split there."));
        parent = &parent->children[(*path)[i]];
    }
    if (!parent->is_split) return std::unexpected(std::string("There is no split there."));
    const std::size_t mine = path->back();
    const double x = std::clamp(percent, 1.0, 99.0);
    double others = 0;
    for (std::size_t i = 0; i < parent->sizes.size(); ++i) {
        if (i != mine) others += parent->sizes[i];
    }
    // Keeps the division below defined when the other children have no size.
    others = std::max(others, 1.0);
    std::vector<double> shares(parent->children.size());
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const double size = i < parent->sizes.size() ? parent->sizes[i] : 0.0;
        // The others divide what is left in their old proportions. Sizes 50, 30, 20 with the first
        // set to 70 give 70, 30/50 × 30 = 18 and 20/50 × 30 = 12.
        shares[i] = i == mine ? x : size / others * (100.0 - x);
    }
    auto whole = TRY(normalize_sizes(shares, least_share(shares.size())));
    parent->sizes = std::move(whole);
    relayout(windows);
    return {};
}

std::expected<void, std::string> resize_split_by_path(Windows& windows,
                                                      const std::vector<std::uint32_t>& path,
                                                      const std::vector<double>& sizes) {
    // Unlike resize_split_at, the path here ends at the split itself, so an empty path addresses
    // the root split.
    Node* node = &windows.tree;
    for (std::uint32_t step : path) {
        if (!node->is_split || step >= node->children.size())
            return std::unexpected(std::string("There is no split there."));
        node = &node->children[step];
    }
    if (!node->is_split) return std::unexpected(std::string("There is no split there."));
    if (sizes.size() != node->children.size())
        return std::unexpected(
            fmt::format("That split has {} parts; give one size for each.", node->children.size()));
    // The result is checked before it is assigned, so shares that normalize_sizes refuses leave
    // the old sizes in place.
    auto whole = TRY(normalize_sizes(sizes, least_share(sizes.size())));
    node->sizes = std::move(whole);
    relayout(windows);
    return {};
}

// The else-if changes a leaf at most once; two separate tests would turn a into b and straight
// back into a.
void swap_window_leaves(Node& tree, std::uint32_t a, std::uint32_t b) {
    if (!tree.is_split) {
        if (tree.leaf == a) {
            tree.leaf = b;
        } else if (tree.leaf == b) {
            tree.leaf = a;
        }
        return;
    }
    for (auto& child : tree.children) swap_window_leaves(child, a, b);
}

std::optional<std::vector<std::size_t>> find_window_path(const Node& tree, std::uint32_t n) {
    std::vector<std::size_t> path;
    if (!find_path_into(tree, n, path)) return std::nullopt;
    return path;
}

// Tries to extend a split that already runs in the wanted direction, first the parent and then the
// target, and nests a new split only when neither does.
void insert_window(Node& tree, const std::vector<std::size_t>& path, Side side, std::uint32_t n, bool even) {
    const SplitDir dir = direction_of(side);
    const bool after = goes_after(side);
    Node* parent = nullptr;
    Node* target = &tree;
    for (std::size_t step : path) {
        if (!target->is_split || step >= target->children.size()) return;
        parent = target;
        target = &target->children[step];
    }
    // Joining the parent keeps the tree flat: placing 2 right of 1 in right[0, 1] gives right[0,
    // 1, 2].
    if (parent && parent->split == dir) {
        const std::size_t at = path.back();
        add_sibling(*parent, after ? at + 1 : at, at, n, even);
        return;
    }
    // Wraps the target in a new split of two halves: placing 2 below 1 in right[0, 1] gives
    // right[0, down[1, 2]]. The target is moved out first because its own slot receives the new
    // split.
    if (!target->is_split || target->split != dir) {
        Node old = std::move(*target);
        std::vector<Node> children;
        if (after) {
            children.push_back(std::move(old));
            children.push_back(Node::make_leaf(n));
        } else {
            children.push_back(Node::make_leaf(n));
            children.push_back(std::move(old));
        }
        *target = Node::make_split(dir, {50, 50}, std::move(children));
        return;
    }
    const std::size_t k = target->children.size();
    // Without children there is no neighbour to share with, and k - 1 below would wrap around.
    if (k == 0) {
        *target = Node::make_leaf(n);
        return;
    }
    // The target itself runs in the wanted direction, so the window joins at its far or near end,
    // with the child at that end as neighbour.
    add_sibling(*target, after ? k : 0, after ? k - 1 : 0, n, even);
}

void auto_place(Windows& windows, std::uint32_t n) {
    const std::size_t columns = std::max<std::uint32_t>(windows.columns, 1);
    auto rows = grid_rows(windows.tree);
    bool grid = rows.has_value();
    if (grid) {
        const auto leaves = collect_leaves(windows.tree);
        // The leaves must read 0, 1, 2, … in depth-first order; after a move or swap that breaks
        // this order, the screen is no longer treated as a grid.
        for (std::size_t i = 0; grid && i < leaves.size(); ++i) grid = leaves[i] == i;
        // Rows before the last must be exactly full, and the last may not exceed the column count.
        for (std::size_t r = 0; grid && r < rows->size(); ++r)
            grid = r + 1 < rows->size() ? (*rows)[r] == columns : (*rows)[r] <= columns;
    }
    if (grid) {
        // With 4 columns, window 4 starts a second row below 0 to 3 and window 5 goes right of 4.
        // Looking up n - 1 finds the last leaf because the order was just checked and n is the
        // next number.
        if (rows->back() < columns) {
            auto path = find_window_path(windows.tree, n - 1);
            if (path) {
                insert_window(windows.tree, *path, Side::Right, n, true);
                return;
            }
        } else {
            insert_window(windows.tree, {}, Side::Below, n, true);
            return;
        }
    }
    const auto rects = window_rects(windows.tree);
    if (rects.empty()) return;
    const WindowRect* largest = &rects.front();
    for (const auto& rect : rects) {
        // The >= lets the later of equally large windows win, so the split falls on the last one
        // in depth-first order.
        if (rect.width * rect.height >= largest->width * largest->height) largest = &rect;
    }
    // Rectangles are in percent, and the factor makes this a "no taller than wide" test for a 16:9
    // screen. A 50 by 50 window splits to the right (50 <= 88.9), a 50 by 100 one below.
    const Side side = largest->height <= largest->width * 16.0 / 9.0 ? Side::Right : Side::Below;
    auto path = find_window_path(windows.tree, largest->window);
    insert_window(windows.tree, path.value_or(std::vector<std::size_t>{}), side, n, false);
}

// Direct children are tried before deeper levels. A root leaf is never removed, and the remaining
// sizes and a split left with one child are not adjusted here.
bool remove_window_leaf(Node& tree, std::uint32_t n) {
    if (!tree.is_split) return false;
    for (std::size_t i = 0; i < tree.children.size(); ++i) {
        const Node& child = tree.children[i];
        if (!child.is_split && child.leaf == n) {
            tree.children.erase(tree.children.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < tree.sizes.size()) tree.sizes.erase(tree.sizes.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    for (auto& child : tree.children) {
        if (remove_window_leaf(child, n)) return true;
    }
    return false;
}

std::vector<WindowRect> window_rects(const Node& tree) {
    std::vector<WindowRect> out;
    rects_into(tree, 0, 0, 100, 100, out);
    return out;
}

std::string layout_text(const Node& tree) {
    std::string out;
    layout_text_into(tree, out);
    return out;
}

std::string describe_windows(const Windows& windows) {
    const std::uint32_t count = window_count(windows);
    if (count == 0) return "Only window 0 (the app) is on screen.";
    // The pending note begins with its own space, or is empty, so it can follow the full stop
    // directly.
    return fmt::format("{} windows (0 is the app), tiled as {}.{}", count + 1, layout_text(windows.tree),
                       pending_room_note(windows.pending));
}

std::string pending_room_note(const std::optional<Place>& pending) {
    if (!pending) return {};
    return fmt::format(
        " The user made room {} window {} for the next window: a new window opened without `beside` goes "
        "there.",
        side_words(pending->side), pending->beside);
}

std::expected<std::uint32_t, std::string> window_number_arg(const nlohmann::json& args,
                                                            std::uint32_t fallback) {
    // Only the range 0 to 99 is checked below, not whether such a window is open; window_page_arg
    // makes that check itself.
    if (!args.is_object()) return fallback;
    auto it = args.find("window");
    if (it == args.end() || it->is_null()) return fallback;
    // A reader may keep a whole number as signed even when it is not negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() < kMaxScreenWindows)
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0 &&
        it->get<std::int64_t>() < static_cast<std::int64_t>(kMaxScreenWindows))
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return std::unexpected(
        std::string("`window` must be a window number: 0 for the app itself, 1, 2, … for the others."));
}

std::expected<std::string, std::string> window_page_arg(const Windows& windows, const nlohmann::json& args,
                                                        const std::optional<TitledPage>& app_page) {
    // Reading a page demands an explicit number, so the fallback passed to window_number_arg below
    // is not used.
    const bool given = args.is_object() && args.contains("window") && !args["window"].is_null();
    if (!given)
        return std::unexpected(std::string("Give `window`: 0 for the app itself, 1, 2, … for the others."));
    auto n = TRY(window_number_arg(args, 0));
    if (n > window_count(windows))
        return std::unexpected(fmt::format("There is no window {}. {}", n, describe_windows(windows)));
    const TitledPage* page = nullptr;
    // Declared outside the branch because page points to it until the text is formatted.
    TitledPage extra;
    if (n == 0) {
        if (!app_page) return std::unexpected(std::string("Window 0's page is not available here."));
        page = &*app_page;
    } else {
        const Window& window = windows.extra[n - 1];
        extra = TitledPage{window.title, window.html};
        page = &extra;
    }
    return fmt::format("Window {} (\"{}\") shows this HTML document:\n\n{}", n, page->title, page->html);
}

std::string placeholder_page(std::string_view title) {
    return placeholder_with_style(kPlaceholderStyle, title);
}

Window placeholder_window(std::uint32_t n) {
    std::string title = fmt::format("Window {}", n);
    // Built before the title is moved into the record, since the page contains the title.
    std::string page = placeholder_page(title);
    return Window{std::move(title), std::move(page), true};
}

// Emptiness is judged by the page text for the window's own title, not by the shell flag, so
// changing either title or page alone makes the window count as filled.
bool is_placeholder_window(const Window& window) {
    return window.html == placeholder_page(window.title);
}

// Only an exact match of the whole older page is replaced; any other page comes back unchanged.
std::string upgrade_placeholder_page(std::string_view title, std::string page) {
    if (page == placeholder_with_style(kOlderPlaceholderStyle, title)) return placeholder_page(title);
    return page;
}

}  // namespace brelin
