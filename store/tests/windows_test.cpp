#include "store/windows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

std::string tree_text(const Node& n) {
    return node_to_json(n).dump();
}

std::vector<Window> windows(int n) {
    std::vector<Window> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(Window{"w" + std::to_string(i), "<p>" + std::to_string(i), false});
    return out;
}

TEST(NormalizeSizes, WholePercentagesWithLeastShare) {
    EXPECT_EQ(normalize_sizes({1, 1, 1}, least_share(3)), (std::vector<std::uint32_t>{34, 33, 33}));
    EXPECT_EQ(normalize_sizes({1, 1, 1, 1, 1, 1}, least_share(6)),
              (std::vector<std::uint32_t>{17, 17, 17, 17, 16, 16}));
    EXPECT_EQ(normalize_sizes({0.001, 1, 1}, 5), (std::vector<std::uint32_t>{5, 48, 47}));
    EXPECT_EQ(normalize_sizes({}, 5).error(), "There must be at least one size.");
    EXPECT_EQ(normalize_sizes({1, -1}, 5).error(), "Sizes must be positive numbers.");
}

TEST(WindowsFromSaved, NoExtraWindowsIsTheResetState) {
    Windows w = windows_from_saved({}, 9, Node::make_leaf(3), std::nullopt, std::nullopt);
    EXPECT_TRUE(w.extra.empty());
    EXPECT_EQ(tree_text(w.tree), "0");
    EXPECT_EQ(w.columns, 4u);
}

TEST(WindowsFromSaved, OlderWidthsMakeOneRow) {
    Windows w =
        windows_from_saved(windows(1), 20, std::nullopt, std::vector<std::uint32_t>{30, 70}, std::nullopt);
    EXPECT_EQ(tree_text(w.tree), R"({"split":"right","sizes":[30,70],"children":[0,1]})");
    EXPECT_EQ(w.columns, 20u);
}

TEST(WindowsFromSaved, ColumnsClampedAndGridRows) {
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
    Node missing = Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(0), Node::make_leaf(1)});
    w = windows_from_saved(windows(2), 4, missing, std::nullopt, std::nullopt);
    EXPECT_EQ(tree_text(w.tree), R"({"split":"right","sizes":[34,33,33],"children":[0,1,2]})");
}

TEST(NormalizeTree, MergesSameDirectionAndCollapsesSingles) {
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
    auto n = node_from_json(
        nlohmann::json::parse(R"(["down",[50,50],[0,{"split":"right","sizes":[1,2],"children":[1,2]}]])"));
    ASSERT_TRUE(n);
    EXPECT_EQ(
        tree_text(*n),
        R"({"split":"down","sizes":[50,50],"children":[0,{"split":"right","sizes":[1,2],"children":[1,2]}]})");
    for (const char* bad :
         {"-1", "2.5", "\"0\"", R"({"split":"left","sizes":[],"children":[]})", R"({"split":"down"})"}) {
        EXPECT_EQ(node_from_json(nlohmann::json::parse(bad)).error(),
                  "data did not match any variant of untagged enum Node")
            << bad;
    }
}

TEST(ScreenLayoutJson, ColumnsTreePending) {
    Windows w;
    EXPECT_EQ(screen_layout_json(w).dump(), R"({"columns":4,"tree":0,"pending":null})");
    w.pending = Place{0, Side::Below};
    EXPECT_EQ(screen_layout_json(w).dump(),
              R"({"columns":4,"tree":0,"pending":{"beside":0,"side":"below"}})");
}

}  // namespace
}  // namespace brelin
