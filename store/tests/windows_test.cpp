/*
 * Checks how window layouts are sized, repaired, compared and turned into JSON and back. Most
 * cases build a tree or a list of saved windows, run one function and compare the tree's JSON
 * text, so a change of key order or rounding shows up here as well. The StoredLayouts case goes
 * through a real store, to show that a bad stored tree still gives a usable screen.
 */
#include "store/windows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

std::string tree_text(const Node& n) {
    return node_to_json(n).dump();
}

// These are the extra windows alone. Window 0 is not in the list, so a layout for windows(2) must
// hold the three leaves 0, 1 and 2.
std::vector<Window> windows(int n) {
    std::vector<Window> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(Window{"w" + std::to_string(i), "<p>" + std::to_string(i), false});
    return out;
}

TEST(NormalizeSizes, WholePercentagesWithLeastShare) {
    // Each share is 33.33 and rounds down to 33; the one point left over goes to the first of the
    // equal shares.
    EXPECT_EQ(normalize_sizes({1, 1, 1}, least_share(3)), (std::vector<std::uint32_t>{34, 33, 33}));
    EXPECT_EQ(normalize_sizes({1, 1, 1, 1, 1, 1}, least_share(6)),
              (std::vector<std::uint32_t>{17, 17, 17, 17, 16, 16}));
    // The first share, about 0.05, is raised to 5. The other two divide the remaining 95 as 47.5
    // each, round down to 47, and the spare point goes to the earlier one.
    EXPECT_EQ(normalize_sizes({0.001, 1, 1}, 5), (std::vector<std::uint32_t>{5, 48, 47}));
    EXPECT_EQ(normalize_sizes({}, 5).error(), "There must be at least one size.");
    EXPECT_EQ(normalize_sizes({1, -1}, 5).error(), "Sizes must be positive numbers.");
}

TEST(WindowsFromSaved, NoExtraWindowsIsTheResetState) {
    // The 9 columns and the leaf 3 are both dropped: without extra windows the defaults are
    // returned before either is looked at.
    Windows w = windows_from_saved({}, 9, Node::make_leaf(3), std::nullopt, std::nullopt);
    EXPECT_TRUE(w.extra.empty());
    EXPECT_EQ(tree_text(w.tree), "0");
    EXPECT_EQ(w.columns, 4u);
}

TEST(WindowsFromSaved, OlderWidthsMakeOneRow) {
    // The 20 columns put both windows in one row, and the widths are used because there is one per
    // window and the row adds up to 100.
    Windows w =
        windows_from_saved(windows(1), 20, std::nullopt, std::vector<std::uint32_t>{30, 70}, std::nullopt);
    EXPECT_EQ(tree_text(w.tree), R"({"split":"right","sizes":[30,70],"children":[0,1]})");
    EXPECT_EQ(w.columns, 20u);
}

TEST(WindowsFromSaved, ColumnsClampedAndGridRows) {
    // Zero columns become 1, so each of the three windows gets a row of its own and the top split
    // is "down". At the other end, 50 columns become 20.
    Windows w = windows_from_saved(windows(2), 0, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(w.columns, 1u);
    EXPECT_EQ(tree_text(w.tree), R"({"split":"down","sizes":[34,33,33],"children":[0,1,2]})");
    EXPECT_EQ(windows_from_saved(windows(1), 50, std::nullopt, std::nullopt, std::nullopt).columns, 20u);
}

TEST(WindowsFromSaved, ValidTreeKeptBrokenTreeReplaced) {
    Node good = Node::make_split(
        SplitDir::Down, {60, 40},
        {Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(0), Node::make_leaf(1)}),
         Node::make_leaf(2)});
    Windows w = windows_from_saved(windows(2), 4, good, std::nullopt, std::nullopt);
    EXPECT_TRUE(nodes_equal(w.tree, good));
    // Window 2 has no leaf here, so the saved tree is dropped for the grid; with 4 columns the
    // three windows fit in one row.
    Node missing = Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(0), Node::make_leaf(1)});
    w = windows_from_saved(windows(2), 4, missing, std::nullopt, std::nullopt);
    EXPECT_EQ(tree_text(w.tree), R"({"split":"right","sizes":[34,33,33],"children":[0,1,2]})");
}

TEST(NormalizeTree, MergesSameDirectionAndCollapsesSingles) {
    // The inner split owns 50 of the outer 100 and halves it, so its leaves move up with 25 each.
    Node t = Node::make_split(
        SplitDir::Right, {50, 50},
        {Node::make_leaf(0),
         Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(1), Node::make_leaf(2)})});
    normalize_tree(t);
    EXPECT_EQ(tree_text(t), R"({"split":"right","sizes":[50,25,25],"children":[0,1,2]})");
    Node single = Node::make_split(SplitDir::Down, {100}, {Node::make_leaf(4)});
    normalize_tree(single);
    EXPECT_EQ(tree_text(single), "4");
}

TEST(NodeJson, ReadsObjectsArraysAndLeaves) {
    // The outer node uses the array form and the inner one the object form. The inner sizes 1 and
    // 2 come back unchanged because reading does not ask for a sum of 100.
    auto n = node_from_json(
        nlohmann::json::parse(R"(["down",[50,50],[0,{"split":"right","sizes":[1,2],"children":[1,2]}]])"));
    ASSERT_TRUE(n);
    EXPECT_EQ(
        tree_text(*n),
        R"({"split":"down","sizes":[50,50],"children":[0,{"split":"right","sizes":[1,2],"children":[1,2]}]})");
    // In turn: a negative number, a fraction, a string, an unknown direction, and an object
    // without sizes and children.
    for (const char* bad :
         {"-1", "2.5", "\"0\"", R"({"split":"left","sizes":[],"children":[]})", R"({"split":"down"})"}) {
        EXPECT_EQ(node_from_json(nlohmann::json::parse(bad)).error(),
                  "data did not match any variant of untagged enum Node")
            << bad;
    }
}

// A chain of `depth` one-child "right" splits down to the leaf 0, as JSON text.
std::string chain_json(std::size_t depth) {
    std::string text;
    // Each level adds 43 characters on the way in and 2 on the way out, so 48 per level leaves
    // enough room.
    text.reserve(depth * 48);
    for (std::size_t i = 0; i < depth; ++i) text += R"({"split":"right","sizes":[100],"children":[)";
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += "]}";
    return text;
}

TEST(NodeJson, DepthIsBounded) {
    auto legal = node_from_json(nlohmann::json::parse(chain_json(99)));
    ASSERT_TRUE(legal) << legal.error();
    // Every split in the chain has a single child, so each collapses into its child until the leaf
    // is left.
    normalize_tree(*legal);
    EXPECT_EQ(tree_text(*legal), "0");
    // The bound itself is still accepted, since the innermost leaf is not counted as a split; one
    // split more is refused.
    EXPECT_TRUE(node_from_json(nlohmann::json::parse(chain_json(kMaxLayoutDepth))));
    EXPECT_EQ(node_from_json(nlohmann::json::parse(chain_json(kMaxLayoutDepth + 1))).error(), kLayoutTooDeep);
    // The array form counts the same way, and a hostile depth is refused without a crash.
    std::string arrays;
    for (int i = 0; i < 100000; ++i) arrays += R"(["down",[100],[)";
    arrays += "0";
    for (int i = 0; i < 100000; ++i) arrays += "]]";
    EXPECT_EQ(node_from_json(nlohmann::json::parse(arrays)).error(), kLayoutTooDeep);
    // The message is spelled out here, so a change of the constant's wording or number fails the
    // test.
    EXPECT_EQ(node_from_json(nlohmann::json::parse(chain_json(100000))).error(),
              "The layout tree is nested more than 128 levels deep.");
}

class StoredLayouts : public testing::StoreTest {};
BRELIN_STORE_TEST_SUITE(StoredLayouts);

// A library row whose tree is past the bound (a merged library is untrusted) reads as the plain grid.
TEST_P(StoredLayouts, TooDeepTreeReadsAsTheGrid) {
    auto id = store_->insert_app("a request", "A", "<p>a", "anthropic", "model-1", "");
    ASSERT_TRUE(id);
    // The windows are saved the regular way first; the direct UPDATE below then swaps the layout
    // text for one that set_windows would not have been given here.
    ASSERT_TRUE(store_->set_windows(
        *id, windows_from_saved(windows(2), 4, std::nullopt, std::nullopt, std::nullopt)));
    std::string layout = R"({"columns":1,"tree":)" + chain_json(100000) + "}";
    ASSERT_TRUE(conn()->execute("UPDATE apps SET layout = ?2 WHERE id = ?1", {*id, layout}));
    auto got = store_->get(*id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->windows.extra.size(), 2u);
    // The column count of the damaged layout survives although its tree does not, and that one
    // column is why the grid below runs "down".
    EXPECT_EQ(got->windows.columns, 1u);
    EXPECT_EQ(tree_text(got->windows.tree), R"({"split":"down","sizes":[34,33,33],"children":[0,1,2]})");
}

TEST(ScreenLayoutJson, ColumnsTreePending) {
    Windows w;
    // An absent pending place is written as null, not left out.
    EXPECT_EQ(screen_layout_json(w).dump(), R"({"columns":4,"tree":0,"pending":null})");
    w.pending = Place{0, Side::Below};
    EXPECT_EQ(screen_layout_json(w).dump(),
              R"({"columns":4,"tree":0,"pending":{"beside":0,"side":"below"}})");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// Whether a layout really changed: window numbers, directions, sizes and children, all the way down.
TEST(NodesEqual, ComparesWholeTrees) {
    auto leaf = Node::make_leaf;
    // Two such trees differ at most in the last leaf, below three splits, so a comparison that
    // stops early would wrongly call them equal.
    auto deep = [&](std::uint32_t last) {
        return Node::make_split(
            SplitDir::Right, {50, 50},
            {leaf(0), Node::make_split(
                          SplitDir::Down, {50, 50},
                          {leaf(1), Node::make_split(SplitDir::Right, {50, 50}, {leaf(2), leaf(last)})})});
    };
    struct Case {
        std::string name;
        // Both sides are lists, so the list overload is called and reaches the single-node
        // overload through its elements.
        std::vector<Node> a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"two empty lists", {}, {}, true},
        {"lists of different lengths", {leaf(0)}, {leaf(0), leaf(1)}, false},
        {"the same window", {leaf(3)}, {leaf(3)}, true},
        {"a split and a window", {Node::make_split(SplitDir::Right, {100}, {leaf(0)})}, {leaf(0)}, false},
        {"one window number three levels down", {deep(3)}, {deep(4)}, false},
        {"the same deep tree", {deep(3)}, {deep(3)}, true},
        {"sizes of different lengths",
         {Node::make_split(SplitDir::Right, {50, 50}, {leaf(0), leaf(1)})},
         {Node::make_split(SplitDir::Right, {50, 50, 0}, {leaf(0), leaf(1)})},
         false},
        {"another direction",
         {Node::make_split(SplitDir::Right, {50, 50}, {leaf(0), leaf(1)})},
         {Node::make_split(SplitDir::Down, {50, 50}, {leaf(0), leaf(1)})},
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nodes_equal(c.a, c.b), c.equal) << c.name;
        // Swapped arguments must give the same answer, which matters most where one side is longer
        // or is a split.
        EXPECT_EQ(nodes_equal(c.b, c.a), c.equal) << c.name;
    }
}

}  // namespace
}  // namespace brelin
