#pragma once
// The windows of an app or a task: the extra windows beside window 0 (the app itself), the layout tree that
// tiles them, a pending placement and the column count of the plain grid. This is the part of the screen
// model that the library needs to keep and rebuild an app's windows; the operations that change a screen
// build on it.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

struct Window {
    std::string title;
    std::string html;
    bool shell = false;  // not saved with the app (empty windows, windows opened only for show)

    friend bool operator==(const Window&, const Window&) = default;
};

enum class SplitDir : std::uint8_t { Right = 0, Down = 1 };

// A leaf (a window number) or a split of the screen with one whole percentage per child.
struct Node {
    bool is_split = false;
    std::uint32_t leaf = 0;
    SplitDir split = SplitDir::Right;
    std::vector<std::uint32_t> sizes;
    std::vector<Node> children;

    static Node make_leaf(std::uint32_t window) {
        Node n;
        n.leaf = window;
        return n;
    }
    static Node make_split(SplitDir dir, std::vector<std::uint32_t> sizes, std::vector<Node> children) {
        Node n;
        n.is_split = true;
        n.split = dir;
        n.sizes = std::move(sizes);
        n.children = std::move(children);
        return n;
    }
};

enum class Side : std::uint8_t { Right = 0, Left = 1, Below = 2, Above = 3 };

struct Place {
    std::uint32_t beside = 0;
    Side side = Side::Right;

    friend bool operator==(const Place&, const Place&) = default;
};

struct Windows {
    std::vector<Window> extra;  // window n (from 1) is extra[n - 1]
    Node tree;                  // leaves are the window numbers 0 to extra.size()
    std::optional<Place> pending;
    std::uint32_t columns = 4;
};

// A leaf: the same number; a split: the same direction, sizes and equal children.
bool nodes_equal(const Node& a, const Node& b);
bool nodes_equal(const std::vector<Node>& a, const std::vector<Node>& b);
// The same windows (title, page, shell flag), column count, tree and pending placement.
bool same_screen(const Windows& a, const Windows& b);

// The least share of a split of k children: 5, or 100/k when that is smaller.
double least_share(std::size_t children);
// Whole percentages adding up to 100, none below the least share.
std::expected<std::vector<std::uint32_t>, std::string> normalize_sizes(const std::vector<double>& sizes,
                                                                       double least);
// Repairs a tree in place: merges same-direction splits, collapses splits of one child, fixes sizes.
void normalize_tree(Node& tree);
// Nothing, or the text of the first check that fails.
std::optional<std::string> check_layout(const Windows& windows);
// The plain grid of n windows in rows of c, with row widths and heights where they fit.
Node grid_tree(std::size_t windows, std::uint32_t columns,
               const std::optional<std::vector<std::uint32_t>>& widths,
               const std::optional<std::vector<std::uint32_t>>& heights);
// Normalizes the tree; when it then fails the checks it becomes the plain grid.
void relayout(Windows& windows);

// Lays saved extra windows out as a screen from the saved layout parts.
Windows windows_from_saved(std::vector<Window> extra, std::optional<std::uint32_t> columns,
                           std::optional<Node> tree, std::optional<std::vector<std::uint32_t>> widths,
                           std::optional<std::vector<std::uint32_t>> heights);

// The leaf numbers in depth-first order.
std::vector<std::uint32_t> collect_leaves(const Node& tree);

// Layout trees come from IPC and from files and libraries that may be hostile: the one reader refuses a tree
// nested deeper than this (a legal screen of 100 windows needs at most 99 levels), so no walk of a tree can
// run out of stack.
inline constexpr std::size_t kMaxLayoutDepth = 128;
// "The layout tree is nested more than 128 levels deep."
extern const std::string_view kLayoutTooDeep;

// JSON form of a node: a number, or {"split", "sizes", "children"}.
nlohmann::ordered_json node_to_json(const Node& node);
// Reads a node: a non-negative integer, or a split as an object or a three-element array; a tree with more
// than kMaxLayoutDepth levels of splits is refused with kLayoutTooDeep.
std::expected<Node, std::string> node_from_json(const nlohmann::json& value);
// {"title", "html", "shell"} and {"extra", "columns", "tree"}, every key written, as a library server takes
// an app's windows.
nlohmann::ordered_json window_to_json(const Window& window);
nlohmann::ordered_json windows_to_json(const Windows& windows);
// {"columns", "tree", "pending"} as the page and the library keep it.
nlohmann::ordered_json screen_layout_json(const Windows& windows);

}  // namespace brelin
