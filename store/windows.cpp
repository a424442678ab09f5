/*
 * Keeps the arrangement of windows as a tree whose leaves are window numbers and whose splits
 * share out 100 percent, and converts it to and from JSON. Reading checks shape and depth alone;
 * normalize_tree then tidies splits and sizes, and check_layout decides whether the result fits
 * the windows at hand. Where it does not, grid_tree builds a plain grid instead.
 * windows_from_saved and relayout run these steps in that order, since a tree that check_layout
 * would refuse may pass once it is normalized.
 */
#include "store/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

namespace brelin {
namespace {

constexpr const char* kNotANode = "data did not match any variant of untagged enum Node";

// Leaves come out depth first, in child order, and repeated numbers are kept, so check_layout can
// notice a window that appears twice.
void collect_leaves_into(const Node& node, std::vector<std::uint32_t>& out) {
    if (!node.is_split) {
        out.push_back(node.leaf);
        return;
    }
    for (const auto& child : node.children) collect_leaves_into(child, out);
}

// Split rules in a depth-first walk; the last break met decides.
void check_splits(const Node& node, std::optional<std::string>& failure) {
    if (!node.is_split) return;
    // The sum is 64 bits wide because sizes may be any 32-bit number: 4294967295 and 101 would
    // wrap around to exactly 100 in 32 bits.
    std::uint64_t sum = std::accumulate(node.sizes.begin(), node.sizes.end(), std::uint64_t{0});
    if (node.children.size() < 2 || node.sizes.size() != node.children.size() || sum != 100) {
        failure = "Every split needs two or more children with sizes adding up to 100.";
    }
    for (const auto& child : node.children) {
        if (child.is_split && child.split == node.split) {
            failure = "A split cannot hold a split of the same direction.";
        }
    }
    for (const auto& child : node.children) check_splits(child, failure);
}

std::vector<std::uint32_t> even_sizes(std::size_t k) {
    // Equal weights are refused only when there are none, so the other branch is reached for k = 0
    // and gives an empty list.
    auto sizes = normalize_sizes(std::vector<double>(k, 1.0), least_share(k));
    return sizes ? *sizes : std::vector<std::uint32_t>(k, 1);
}

std::optional<std::uint32_t> read_u32(const nlohmann::json& v) {
    // Parsed JSON keeps whole numbers from zero up as unsigned, so -1 and 2.5 both stop here.
    if (!v.is_number_unsigned()) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Depth counts the splits above `value`; recursion stops at the bound, whatever the input's nesting.
std::expected<Node, std::string> read_node(const nlohmann::json& value, std::size_t depth) {
    // Leaves return before the depth test, so a leaf may sit right at the bound where a split may
    // not.
    if (value.is_number_unsigned()) {
        auto leaf = read_u32(value);
        if (!leaf) return std::unexpected(std::string(kNotANode));
        return Node::make_leaf(*leaf);
    }
    const nlohmann::json* split = nullptr;
    const nlohmann::json* sizes = nullptr;
    const nlohmann::json* children = nullptr;
    if (value.is_object()) {
        auto s = value.find("split");
        auto z = value.find("sizes");
        auto c = value.find("children");
        if (s == value.end() || z == value.end() || c == value.end())
            return std::unexpected(std::string(kNotANode));
        split = &*s;
        sizes = &*z;
        children = &*c;
    } else if (value.is_array() && value.size() == 3) {
        split = &value[0];
        sizes = &value[1];
        children = &value[2];
    } else {
        return std::unexpected(std::string(kNotANode));
    }
    // The test comes before the children are visited, which keeps the call stack bounded. A split
    // with kMaxLayoutDepth splits above it is the first one refused.
    if (depth >= kMaxLayoutDepth) return std::unexpected(std::string(kLayoutTooDeep));
    SplitDir dir;
    // Comparing the JSON value with text is simply false for a number or a list, so a wrong type
    // ends in the same error as an unknown word.
    if (*split == "right") {
        dir = SplitDir::Right;
    } else if (*split == "down") {
        dir = SplitDir::Down;
    } else {
        return std::unexpected(std::string(kNotANode));
    }
    if (!sizes->is_array() || !children->is_array()) return std::unexpected(std::string(kNotANode));
    std::vector<std::uint32_t> size_list;
    size_list.reserve(sizes->size());
    for (const auto& s : *sizes) {
        auto n = read_u32(s);
        if (!n) return std::unexpected(std::string(kNotANode));
        size_list.push_back(*n);
    }
    std::vector<Node> child_list;
    child_list.reserve(children->size());
    for (const auto& c : *children) {
        // The first child that fails ends the reading, and its message goes up unchanged.
        auto child = read_node(c, depth + 1);
        if (!child) return child;
        child_list.push_back(std::move(*child));
    }
    // Neither the number of sizes nor their sum is checked here; that is left to normalize_tree
    // and check_layout.
    return Node::make_split(dir, std::move(size_list), std::move(child_list));
}

}  // namespace

const std::string_view kLayoutTooDeep = "The layout tree is nested more than 128 levels deep.";

std::vector<std::uint32_t> collect_leaves(const Node& tree) {
    std::vector<std::uint32_t> out;
    collect_leaves_into(tree, out);
    return out;
}

// The comparison is exact: sizes 50, 50 and 1, 1 differ although they describe the same picture.
// Normalize both trees first if that should not count.
bool nodes_equal(const Node& a, const Node& b) {
    if (a.is_split != b.is_split) return false;
    if (!a.is_split) return a.leaf == b.leaf;
    return a.split == b.split && a.sizes == b.sizes && nodes_equal(a.children, b.children);
}

bool nodes_equal(const std::vector<Node>& a, const std::vector<Node>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!nodes_equal(a[i], b[i])) return false;
    }
    return true;
}

bool same_screen(const Windows& a, const Windows& b) {
    return a.extra == b.extra && a.columns == b.columns && nodes_equal(a.tree, b.tree) &&
           a.pending == b.pending;
}

double least_share(std::size_t children) {
    if (children == 0) return 5.0;
    // Up to 20 children get a least share of 5. Beyond that it shrinks, to 4 for 25 children, so
    // that all the least shares together never need more than 100.
    return std::min(5.0, 100.0 / static_cast<double>(children));
}

std::expected<std::vector<std::uint32_t>, std::string> normalize_sizes(const std::vector<double>& sizes,
                                                                       double least) {
    if (sizes.empty()) return std::unexpected(std::string("There must be at least one size."));
    double sum = 0;
    for (double s : sizes) {
        // Written as a negated test so that NaN, which compares false with everything, is refused
        // too.
        if (!(s > 0) || !std::isfinite(s))
            return std::unexpected(std::string("Sizes must be positive numbers."));
        sum += s;
    }
    const std::size_t k = sizes.size();
    std::vector<double> shares(k);
    for (std::size_t i = 0; i < k; ++i) shares[i] = sizes[i] / sum * 100.0;
    std::vector<bool> marked(k, false);
    // Raising small shares to the least takes room from the others, which may push another one
    // under it, so the pass repeats. With least 5, shares 1, 5.1 and 93.9 first become 5, about
    // 4.9 and 90.1, then 5, 5 and 90. Each further round marks at least one more share, so the
    // loop ends.
    for (;;) {
        bool newly = false;
        for (std::size_t i = 0; i < k; ++i) {
            if (!marked[i] && shares[i] < least) {
                marked[i] = true;
                newly = true;
            }
        }
        if (!newly) break;
        std::size_t marked_count = 0;
        double unmarked_sum = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (marked[i]) {
                shares[i] = least;
                ++marked_count;
            } else {
                unmarked_sum += shares[i];
            }
        }
        // With every share marked there is nothing left to scale, and the division below would be
        // by zero.
        if (unmarked_sum <= 0) break;
        const double rest = 100.0 - static_cast<double>(marked_count) * least;
        for (std::size_t i = 0; i < k; ++i) {
            if (!marked[i]) shares[i] = shares[i] / unmarked_sum * rest;
        }
    }
    std::vector<std::uint32_t> whole(k);
    std::int64_t given = 0;
    for (std::size_t i = 0; i < k; ++i) {
        double f = std::floor(shares[i]);
        f = std::clamp(f, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        whole[i] = static_cast<std::uint32_t>(f);
        given += whole[i];
    }
    std::int64_t remainder = 100 - given;
    std::vector<std::size_t> order(k);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Points lost by rounding down go to the largest fractions first: sizes 1 and 2 give 33.33 and
    // 66.67, so 33 and 66, and the second gets the missing point. The stable sort lets the earlier
    // of equal fractions win.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return shares[x] - std::floor(shares[x]) > shares[y] - std::floor(shares[y]);
    });
    for (std::size_t i = 0; i < k && remainder > 0; ++i, --remainder) ++whole[order[i]];
    return whole;
}

void normalize_tree(Node& tree) {
    if (!tree.is_split) return;
    // Children go first, so any child split is already flat and merging one level is enough. A
    // child that collapses into a split of this node's direction is also caught by the merge
    // below.
    for (auto& child : tree.children) normalize_tree(child);

    std::vector<double> sizes(tree.sizes.begin(), tree.sizes.end());
    // A list of the wrong length, or one with a zero in it, says nothing usable about the shares,
    // so all children start out equal.
    if (sizes.size() != tree.children.size() || std::find(sizes.begin(), sizes.end(), 0.0) != sizes.end()) {
        sizes.assign(tree.children.size(), 1.0);
    }
    std::vector<Node> children;
    std::vector<double> child_sizes;
    for (std::size_t i = 0; i < tree.children.size(); ++i) {
        Node& child = tree.children[i];
        if (child.is_split && child.split == tree.split) {
            double total = std::accumulate(child.sizes.begin(), child.sizes.end(), 0.0);
            if (total == 0) total = 1;
            for (std::size_t g = 0; g < child.children.size(); ++g) {
                double grand = g < child.sizes.size() ? child.sizes[g] : 1.0;
                children.push_back(std::move(child.children[g]));
                // A grandchild gets its part of the child's share: inner sizes 25 and 75 in a
                // child of size 60 become 15 and 45.
                child_sizes.push_back(grand * sizes[i] / total);
            }
        } else {
            children.push_back(std::move(child));
            child_sizes.push_back(sizes[i]);
        }
    }
    // A split without children turns into window 0, which leaves a valid node for the parent to
    // take up.
    if (children.empty()) {
        tree = Node::make_leaf(0);
        return;
    }
    if (children.size() == 1) {
        Node only = std::move(children[0]);
        tree = std::move(only);
        return;
    }
    // normalize_sizes refuses zero, so a share that came out as zero is lifted to a tiny positive
    // one.
    for (double& s : child_sizes) s = std::max(s, 0.01);
    auto whole = normalize_sizes(child_sizes, least_share(children.size()));
    tree.sizes = whole ? *whole : std::vector<std::uint32_t>(children.size(), 1);
    tree.children = std::move(children);
}

std::optional<std::string> check_layout(const Windows& windows) {
    const auto count = static_cast<std::uint32_t>(windows.extra.size());
    std::vector<std::uint32_t> leaves = collect_leaves(windows.tree);
    std::sort(leaves.begin(), leaves.end());
    bool exact = leaves.size() == count + 1;
    // After sorting, entry i must be window i. This one test finds gaps, repeats and unknown
    // numbers: 0, 1, 1 fails at the last place.
    for (std::size_t i = 0; exact && i < leaves.size(); ++i) exact = leaves[i] == i;
    if (!exact) return fmt::format("The tree must hold windows 0 to {} once each.", count);
    // Window numbers run from 0 to count, because window 0 is not part of extra; equal to count is
    // therefore still valid.
    if (windows.pending && windows.pending->beside > count) {
        return std::string("The room waiting for a window is next to a window that is gone.");
    }
    std::optional<std::string> failure;
    check_splits(windows.tree, failure);
    return failure;
}

Node grid_tree(std::size_t windows, std::uint32_t columns,
               const std::optional<std::vector<std::uint32_t>>& widths,
               const std::optional<std::vector<std::uint32_t>>& heights) {
    // At least one column, as the row count is a division by it.
    const std::size_t c = std::max<std::uint32_t>(columns, 1);
    if (windows == 0) return Node::make_leaf(0);
    // Rounds up so that a part-filled last row counts: 5 windows in 2 columns make 3 rows.
    const std::size_t rows = (windows + c - 1) / c;

    // Widths come as one flat list with an entry per window, and each row must add up to 100: 30,
    // 70, 100 suits three windows in two columns. One bad row drops the widths of all rows.
    bool use_widths = widths && widths->size() == windows;
    for (std::size_t r = 0; use_widths && r < rows; ++r) {
        std::uint64_t sum = 0;
        for (std::size_t w = r * c; w < std::min(windows, r * c + c); ++w) sum += (*widths)[w];
        use_widths = sum == 100;
    }
    bool use_heights = heights && heights->size() == rows &&
                       std::accumulate(heights->begin(), heights->end(), std::uint64_t{0}) == 100;

    std::vector<Node> row_nodes;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t first = r * c;
        const std::size_t last = std::min(windows, first + c);
        // A row of one window is a bare leaf, since check_layout wants two or more children in a
        // split. A single row is returned without a "down" split for the same reason.
        if (last - first == 1) {
            row_nodes.push_back(Node::make_leaf(static_cast<std::uint32_t>(first)));
            continue;
        }
        std::vector<Node> leaves;
        for (std::size_t w = first; w < last; ++w)
            leaves.push_back(Node::make_leaf(static_cast<std::uint32_t>(w)));
        std::vector<std::uint32_t> sizes =
            use_widths ? std::vector<std::uint32_t>(widths->begin() + static_cast<std::ptrdiff_t>(first),
                                                    widths->begin() + static_cast<std::ptrdiff_t>(last))
                       : even_sizes(last - first);
        row_nodes.push_back(Node::make_split(SplitDir::Right, std::move(sizes), std::move(leaves)));
    }
    if (row_nodes.size() == 1) return std::move(row_nodes[0]);
    std::vector<std::uint32_t> sizes = use_heights ? *heights : even_sizes(rows);
    return Node::make_split(SplitDir::Down, std::move(sizes), std::move(row_nodes));
}

void relayout(Windows& windows) {
    normalize_tree(windows.tree);
    if (check_layout(windows)) {
        // The added one is window 0, which extra does not hold.
        windows.tree = grid_tree(windows.extra.size() + 1, windows.columns, std::nullopt, std::nullopt);
    }
}

Windows windows_from_saved(std::vector<Window> extra, std::optional<std::uint32_t> columns,
                           std::optional<Node> tree, std::optional<std::vector<std::uint32_t>> widths,
                           std::optional<std::vector<std::uint32_t>> heights) {
    Windows out;
    if (extra.empty()) return out;  // window 0 alone: leaf 0, 4 columns
    out.columns = std::clamp<std::uint32_t>(columns.value_or(4), 1, 20);
    out.extra = std::move(extra);
    const std::size_t n = out.extra.size() + 1;
    // The grid is built first as the answer to fall back on; a saved tree replaces it only after
    // passing the check as a trial.
    out.tree = grid_tree(n, out.columns, widths, heights);
    if (tree) {
        Windows trial;
        trial.extra = out.extra;  // only the count matters to the check
        trial.tree = std::move(*tree);
        normalize_tree(trial.tree);
        if (!check_layout(trial)) out.tree = std::move(trial.tree);
    }
    // This also evens out saved widths and heights that the grid took over as they were: widths 1
    // and 99 become 5 and 95.
    relayout(out);
    return out;
}

// Gives the object form, with keys in a fixed order; read_node accepts it as well as the
// three-item array.
nlohmann::ordered_json node_to_json(const Node& node) {
    if (!node.is_split) return nlohmann::ordered_json(node.leaf);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["split"] = node.split == SplitDir::Right ? "right" : "down";
    j["sizes"] = node.sizes;
    auto children = nlohmann::ordered_json::array();
    for (const auto& child : node.children) children.push_back(node_to_json(child));
    j["children"] = std::move(children);
    return j;
}

std::expected<Node, std::string> node_from_json(const nlohmann::json& value) {
    return read_node(value, 0);
}

nlohmann::ordered_json window_to_json(const Window& window) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["title"] = window.title;
    j["html"] = window.html;
    j["shell"] = window.shell;
    return j;
}

// The pending place is not written here; screen_layout_json has it, but leaves out the windows'
// own content.
nlohmann::ordered_json windows_to_json(const Windows& windows) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::array();
    for (const auto& window : windows.extra) extra.push_back(window_to_json(window));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["extra"] = std::move(extra);
    j["columns"] = windows.columns;
    j["tree"] = node_to_json(windows.tree);
    return j;
}

nlohmann::ordered_json screen_layout_json(const Windows& windows) {
    // The number of the side picks its name, so this list must stay in the order of the Side
    // values.
    static constexpr const char* kSides[] = {"right", "left", "below", "above"};
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["columns"] = windows.columns;
    j["tree"] = node_to_json(windows.tree);
    if (windows.pending) {
        nlohmann::ordered_json p = nlohmann::ordered_json::object();
        p["beside"] = windows.pending->beside;
        p["side"] = kSides[static_cast<int>(windows.pending->side)];
        j["pending"] = std::move(p);
    } else {
        j["pending"] = nullptr;
    }
    return j;
}

}  // namespace brelin
