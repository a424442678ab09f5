/*
 * Exercises the model that tiles numbered windows over a screen, where window 0 is the app and the
 * others live in a list of records. Tests build a Windows value, fresh or from a hand-made tree,
 * change it through free functions and compare the tree as printed by layout_text, so one string
 * covers order, nesting and shares together. Refused calls are compared by their error text, often
 * followed by a check of what the call left behind. Later tests feed JSON to the readers in front
 * of the model. State is local to each test, so they can run in any order.
 */
#include "core/screen.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace brelin {
namespace {

Node leaf(std::uint32_t n) {
    return Node::make_leaf(n);
}
Node right(std::vector<std::uint32_t> sizes, std::vector<Node> children) {
    return Node::make_split(SplitDir::Right, std::move(sizes), std::move(children));
}
Node down(std::vector<std::uint32_t> sizes, std::vector<Node> children) {
    return Node::make_split(SplitDir::Down, std::move(sizes), std::move(children));
}

// The title keeps the number the page was made with, so after a renumbering a test can tell which
// page moved: once window 2 is closed, extra[1] holds "w3". The last field is false, which sets
// these pages apart from placeholders, whose shell flag is true.
Window page(std::uint32_t n) {
    return Window{"w" + std::to_string(n), "<p>" + std::to_string(n), false};
}

// A screen of `count` extra windows with the given tree.
Windows screen(std::uint32_t count, Node tree) {
    Windows w;
    for (std::uint32_t i = 1; i <= count; ++i) w.extra.push_back(page(i));
    w.tree = std::move(tree);
    return w;
}

// Opens the next window without a place.
void open_next(Windows& w, std::uint32_t columns = 4) {
    auto n = static_cast<std::uint32_t>(w.extra.size() + 1);
    // The result is true for a window that was opened and false for one that was replaced, so
    // comparing with true also catches a wrong number. A failed ASSERT in this helper leaves the
    // helper alone; the test that called it runs on.
    ASSERT_EQ(show_in_window(w, n, page(n), std::nullopt, columns), true);
}

TEST(ScreenModel, FreshScreen) {
    Windows w = reset_windows();
    EXPECT_EQ(screen_layout_json(w).dump(), R"({"columns":4,"tree":0,"pending":null})");
    EXPECT_EQ(describe_windows(w), "Only window 0 (the app) is on screen.");
}

TEST(ScreenModel, AutomaticPlacementFillsRowsThenStartsTheNext) {
    Windows w = reset_windows();
    // With four columns, the first three openings widen the single row, the fourth finds it full
    // and starts a second row at half the height, and the fifth shares that row. Three windows
    // cannot split 100 evenly, so the last takes 34 here, whereas the plain grid in
    // RepairAtRelayout gives the odd point to the first.
    const char* expected[] = {
        "right[50% 0, 50% 1]",
        "right[33% 0, 33% 1, 34% 2]",
        "right[25% 0, 25% 1, 25% 2, 25% 3]",
        "down[50% right[25% 0, 25% 1, 25% 2, 25% 3], 50% 4]",
        "down[50% right[25% 0, 25% 1, 25% 2, 25% 3], 50% right[50% 4, 50% 5]]",
    };
    for (const char* text : expected) {
        open_next(w);
        EXPECT_EQ(layout_text(w.tree), text);
    }
    EXPECT_EQ(
        describe_windows(w),
        "6 windows (0 is the app), tiled as down[50% right[25% 0, 25% 1, 25% 2, 25% 3], 50% right[50% 4, "
        "50% 5]].");
}

TEST(ScreenModel, OneColumnStacksAndColumnsAreClamped) {
    Windows one = reset_windows();
    open_next(one, 1);
    EXPECT_EQ(layout_text(one.tree), "down[50% 0, 50% 1]");
    for (auto [given, kept] : {std::pair{0u, 1u}, {35u, 20u}, {7u, 7u}}) {
        Windows w = reset_windows();
        open_next(w, given);
        EXPECT_EQ(w.columns, kept) << given;
    }
}

TEST(ScreenModel, NoPlainGridSplitsTheLargestWindow) {
    Windows w = screen(2, right({50, 50}, {leaf(0), down({50, 50}, {leaf(1), leaf(2)})}));
    // Window 0 covers 50 by 100, twice the area of windows 1 and 2 at 50 by 50, so it is the one
    // split. It is taller than wide, so the new window goes below it.
    open_next(w);
    EXPECT_EQ(layout_text(w.tree), "right[50% down[50% 0, 50% 3], 50% down[50% 1, 50% 2]]");
    // A wide window gets the new one to its right; on equal areas the later window is split.
    Windows wide = screen(1, down({50, 50}, {leaf(0), leaf(1)}));
    wide.columns = 4;  // one column per row does not match 4 columns: no plain grid
    open_next(wide);
    EXPECT_EQ(layout_text(wide.tree), "down[50% 0, 50% right[50% 1, 50% 2]]");
}

TEST(ScreenModel, PlacesAndPendingRoom) {
    Windows w = reset_windows();
    ASSERT_TRUE(show_in_window(w, 1, page(1), Place{0, Side::Left}, 4));
    EXPECT_EQ(layout_text(w.tree), "right[50% 1, 50% 0]");
    // Below a leaf inside a "down" split adds a sibling, never a nested "down" split.
    w = screen(1, down({50, 50}, {leaf(0), leaf(1)}));
    ASSERT_TRUE(show_in_window(w, 2, page(2), Place{0, Side::Below}, 4));
    EXPECT_EQ(layout_text(w.tree), "down[25% 0, 25% 2, 50% 1]");
    // The pending room is used up by the next window, with or without a place of its own.
    w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
    w.pending = Place{1, Side::Below};
    EXPECT_EQ(
        describe_windows(w),
        "2 windows (0 is the app), tiled as right[50% 0, 50% 1]. The user made room below window 1 for the "
        "next window: a new window opened without `beside` goes there.");
    ASSERT_TRUE(show_in_window(w, 2, page(2), std::nullopt, 4));
    EXPECT_EQ(layout_text(w.tree), "right[50% 0, 50% down[50% 1, 50% 2]]");
    EXPECT_FALSE(w.pending);
    // A call with a place of its own clears the pending one too, so old room cannot draw in a
    // window opened later.
    w.pending = Place{0, Side::Above};
    ASSERT_TRUE(show_in_window(w, 3, page(3), Place{2, Side::Right}, 4));
    EXPECT_FALSE(w.pending);
}

TEST(ScreenModel, ReplacingKeepsTheRecordWhenTheMoveFails) {
    Windows w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
    Window fresh{"new", "<p>new", false};
    // The new record is stored before the move is tried, so the call reports an error and still
    // leaves the fresh page in place. A caller must not read the error as nothing having changed.
    auto moved = show_in_window(w, 1, fresh, Place{1, Side::Below}, 4);
    EXPECT_EQ(moved.error(), "A window cannot be placed next to itself.");
    EXPECT_EQ(w.extra[0], fresh);
    EXPECT_EQ(show_in_window(w, 1, page(1), std::nullopt, 4), false);
}

TEST(ScreenModel, LimitsOfOpening) {
    Windows w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
    EXPECT_EQ(show_in_window(w, 0, page(0), std::nullopt, 4).error(),
              "Window 0 is the app itself; use render_ui for it.");
    EXPECT_EQ(show_in_window(w, 3, page(3), std::nullopt, 4).error(),
              "Windows are numbered one after another: 2 is the next one to open (there are 2 now).");
    // Unlike a failed move of an existing window, a failed opening adds no record: the size is
    // still 1 afterwards, so the next number to open is still 2.
    EXPECT_EQ(show_in_window(w, 2, page(2), Place{5, Side::Right}, 4).error(),
              "There is no window 5; the windows on screen are 0 to 1.");
    EXPECT_EQ(w.extra.size(), 1u);
    Windows full = reset_windows();
    for (int i = 0; i < 99; ++i) open_next(full);
    EXPECT_EQ(check_layout(full), std::nullopt);
    EXPECT_EQ(show_in_window(full, 100, page(100), std::nullopt, 4).error(),
              "A screen holds at most 100 windows.");
}

TEST(ScreenModel, ClosingRenumbersAndMovesOrDropsThePendingRoom) {
    Windows w = reset_windows();
    for (int i = 0; i < 4; ++i) open_next(w);
    w.pending = Place{4, Side::Right};
    // Windows 3 and 4 move down to 2 and 3, and the pending room beside 4 follows to 3. The row's
    // three remaining shares of 25 are scaled from 75 to 100, about 33.3 apiece, and the first
    // takes the odd point: 34, 33, 33.
    ASSERT_TRUE(close_window_at(w, 2));
    EXPECT_EQ(layout_text(w.tree), "down[50% right[34% 0, 33% 1, 33% 2], 50% 3]");
    EXPECT_EQ(w.extra[1].title, "w3");
    EXPECT_EQ(w.pending, (Place{3, Side::Right}));
    w.pending = Place{2, Side::Below};
    // The room waits beside the very window that closes, so it is dropped, not handed to window 3,
    // which takes over number 2. In the row, 34 of 67 is 50.7 percent and 33 of 67 is 49.3,
    // rounded to 51 and 49.
    ASSERT_TRUE(close_window_at(w, 2));
    EXPECT_FALSE(w.pending);
    // The remaining shares keep their proportions: 34 and 33 of 67.
    EXPECT_EQ(layout_text(w.tree), "down[50% right[51% 0, 49% 1], 50% 2]");
    EXPECT_EQ(close_window_at(w, 0).error(), "Window 0 is the app itself and cannot be closed.");
    EXPECT_EQ(close_window_at(w, 4).error(), "There is no window 4 (there are 3 now).");
}

// An empty window that moves down a number takes that number's title; apps keep theirs. The answer names the
// renamed windows, so their new pages can be shown.
TEST(ScreenModel, ClosingRenamesTheEmptyWindowsThatMoved) {
    Windows w = reset_windows();
    for (std::uint32_t n = 1; n <= 4; ++n)
        ASSERT_TRUE(show_in_window(w, n, n == 2 ? page(2) : placeholder_window(n), std::nullopt, 4));
    // Windows 2, 3 and 4 become 1, 2 and 3. The real page keeps "w2" at number 1 and is left out
    // of the answer; the two placeholders get new titles and pages, and the answer gives their new
    // numbers.
    auto closed = close_window_at(w, 1);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(w.extra[0].title, "w2");
    for (std::uint32_t n : {2u, 3u}) {
        EXPECT_EQ(w.extra[n - 1].title, "Window " + std::to_string(n));
        EXPECT_TRUE(is_placeholder_window(w.extra[n - 1]));
        EXPECT_EQ(w.extra[n - 1], placeholder_window(n));
    }
    // Closing the last window renames nothing.
    EXPECT_EQ(close_window_at(w, 3).value(), std::vector<std::uint32_t>{});
}

TEST(ScreenModel, Moving) {
    Windows w = screen(2, down({50, 50}, {right({50, 50}, {leaf(0), leaf(1)}), leaf(2)}));
    // Taking window 2 out leaves the down split with one child, so that split gives way to the
    // child itself. Window 0's 50 is then halved for the newcomer, giving 25, 25 and 50.
    ASSERT_TRUE(place_beside(w, 2, 0, Side::Right));
    EXPECT_EQ(layout_text(w.tree), "right[25% 0, 25% 2, 50% 1]");
    EXPECT_EQ(place_beside(w, 1, 1, Side::Right).error(), "A window cannot be placed next to itself.");
    EXPECT_EQ(place_beside(w, 5, 0, Side::Right).error(),
              "There is no window 5; the windows on screen are 0 to 2.");
    Windows alone = reset_windows();
    EXPECT_EQ(place_beside(alone, 1, 0, Side::Right).error(), "Only window 0 (the app) is on screen.");
    Windows lost = screen(1, leaf(0));
    EXPECT_EQ(place_beside(lost, 1, 0, Side::Right).error(), "Window 1 cannot be moved.");
    EXPECT_EQ(place_beside(lost, 0, 1, Side::Right).error(), "Window 0 cannot be moved.");
}

TEST(ScreenModel, ResizingAWindowsShare) {
    struct Case {
        double share;
        const char* text;
    };
    for (Case c :
         {Case{0, "right[5% 0, 95% 1]"}, Case{150, "right[95% 0, 5% 1]"}, Case{30, "right[30% 0, 70% 1]"}}) {
        Windows w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
        ASSERT_TRUE(resize_split_at(w, 0, c.share));
        EXPECT_EQ(layout_text(w.tree), c.text) << c.share;
    }
    Windows alone = reset_windows();
    EXPECT_EQ(resize_split_at(alone, 0, 50).error(),
              "The app is alone on screen; there is nothing to share.");
    Windows w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
    // Out-of-range shares are pulled to 5 or 95, but NaN is refused: it compares false with both
    // bounds, so a clamp would let it through, and the tree must keep its sizes.
    EXPECT_EQ(resize_split_at(w, 0, std::nan("")).error(), "Sizes must be positive numbers.");
    EXPECT_EQ(layout_text(w.tree), "right[50% 0, 50% 1]");
}

TEST(ScreenModel, ResizingASplitByPath) {
    Windows w = screen(2, down({50, 50}, {right({50, 50}, {leaf(0), leaf(1)}), leaf(2)}));
    // A path lists child indexes from the root, and an empty path means the root itself. {0} is
    // the inner row, whose 1 is raised to the least share of 5 and whose 99 drops to 95. A zero is
    // refused further down instead of being raised.
    ASSERT_TRUE(resize_split_by_path(w, {0}, {1, 99}));
    EXPECT_EQ(layout_text(w.tree), "down[50% right[5% 0, 95% 1], 50% 2]");
    EXPECT_EQ(resize_split_by_path(w, {1}, {50, 50}).error(), "There is no split there.");
    EXPECT_EQ(resize_split_by_path(w, {0, 0}, {50, 50}).error(), "There is no split there.");
    EXPECT_EQ(resize_split_by_path(w, {7}, {50, 50}).error(), "There is no split there.");
    EXPECT_EQ(resize_split_by_path(w, {}, {1, 2, 3}).error(),
              "That split has 2 parts; give one size for each.");
    EXPECT_EQ(resize_split_by_path(w, {}, {0, 100}).error(), "Sizes must be positive numbers.");
    EXPECT_EQ(layout_text(w.tree), "down[50% right[5% 0, 95% 1], 50% 2]");
    Windows alone = reset_windows();
    EXPECT_EQ(resize_split_by_path(alone, {}, {100}).error(), "There is no split there.");
}

TEST(ScreenModel, SwappingLeavesAndRects) {
    Node tree = down({60, 40}, {right({50, 50}, {leaf(0), leaf(1)}), leaf(2)});
    swap_window_leaves(tree, 0, 2);
    EXPECT_EQ(layout_text(tree), "down[60% right[50% 2, 50% 1], 40% 0]");
    swap_window_leaves(tree, 1, 1);
    EXPECT_EQ(layout_text(tree), "down[60% right[50% 2, 50% 1], 40% 0]");
    // Rectangles come in tree order, here windows 2, 1 and 0, measured in percent of the screen.
    // Window 1 is the right half of the upper 60, so x is 50 and the height 60; window 0 starts at
    // y 60 and takes the full width.
    auto rects = window_rects(tree);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[1].window, 1u);
    EXPECT_DOUBLE_EQ(rects[1].x, 50);
    EXPECT_DOUBLE_EQ(rects[1].height, 60);
    EXPECT_DOUBLE_EQ(rects[2].y, 60);
    EXPECT_DOUBLE_EQ(rects[2].width, 100);
    EXPECT_EQ(find_window_path(tree, 1), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(find_window_path(tree, 9), std::nullopt);
}

TEST(ScreenModel, RepairAtRelayout) {
    // A tree missing a window, holding one twice or past the last becomes the plain grid.
    for (Node bad : {right({50, 50}, {leaf(0), leaf(1)}), right({34, 33, 33}, {leaf(0), leaf(1), leaf(1)}),
                     right({34, 33, 33}, {leaf(0), leaf(1), leaf(5)})}) {
        Windows w = screen(2, bad);
        relayout(w);
        EXPECT_EQ(layout_text(w.tree), "right[34% 0, 33% 1, 33% 2]");
    }
    // A row nested in a row holds the right windows, so it is flattened, not rebuilt: the inner
    // halves of 50 become 25 each. A rebuilt grid would read 34, 33, 33.
    Windows merged = screen(2, right({50, 50}, {leaf(0), right({50, 50}, {leaf(1), leaf(2)})}));
    relayout(merged);
    EXPECT_EQ(layout_text(merged.tree), "right[50% 0, 25% 1, 25% 2]");
}

TEST(ScreenModel, LayoutChecksInOrder) {
    Windows w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
    w.pending = Place{3, Side::Right};
    EXPECT_EQ(check_layout(w), "The room waiting for a window is next to a window that is gone.");
    w = screen(2, right({50, 50}, {leaf(0), leaf(1)}));
    EXPECT_EQ(check_layout(w), "The tree must hold windows 0 to 2 once each.");
    w = screen(1, right({40, 50}, {leaf(0), leaf(1)}));
    EXPECT_EQ(check_layout(w), "Every split needs two or more children with sizes adding up to 100.");
    w = screen(2, right({50, 50}, {leaf(0), right({50, 50}, {leaf(1), leaf(2)})}));
    EXPECT_EQ(check_layout(w), "A split cannot hold a split of the same direction.");
}

TEST(ScreenModel, WindowNumberArg) {
    // 2.0 is refused although its value is whole, since JSON reads it as a float. 100 is one past
    // the highest window number, because the app takes 0 and a screen holds 100 windows.
    for (const char* bad :
         {R"({"window": 2.0})", R"({"window": -1})", R"({"window": "2"})", R"({"window": 100})"}) {
        EXPECT_EQ(window_number_arg(nlohmann::json::parse(bad), 1).error(),
                  "`window` must be a window number: 0 for the app itself, 1, 2, … for the others.")
            << bad;
    }
    EXPECT_EQ(window_number_arg(nlohmann::json::parse(R"({"window": null})"), 3), 3u);
    EXPECT_EQ(window_number_arg(nlohmann::json::parse(R"({})"), 1), 1u);
    EXPECT_EQ(window_number_arg(nlohmann::json::parse(R"({"window": 99})"), 1), 99u);
    // Whole numbers a reader keeps as signed: taken when not negative.
    for (std::int64_t n : {0, 2, 99})
        EXPECT_EQ(window_number_arg(nlohmann::json{{"window", n}}, 1), static_cast<std::uint32_t>(n)) << n;
    for (std::int64_t n : {std::int64_t{-1}, std::int64_t{100}, std::numeric_limits<std::int64_t>::min()})
        EXPECT_FALSE(window_number_arg(nlohmann::json{{"window", n}}, 1).has_value()) << n;
}

TEST(ScreenModel, WindowPageArg) {
    Windows w = screen(1, right({50, 50}, {leaf(0), leaf(1)}));
    // Window 0's page is not part of the Windows value, so the caller passes it in; without it,
    // asking for window 0 is an error. A missing number has no fallback here, in contrast to
    // window_number_arg.
    auto arg = [&](const char* json, std::optional<TitledPage> app = std::nullopt) {
        return window_page_arg(w, nlohmann::json::parse(json), app);
    };
    EXPECT_EQ(arg("{}").error(), "Give `window`: 0 for the app itself, 1, 2, … for the others.");
    EXPECT_EQ(arg(R"({"window": null})").error(),
              "Give `window`: 0 for the app itself, 1, 2, … for the others.");
    EXPECT_EQ(arg(R"({"window": 1.5})").error(),
              "`window` must be a window number: 0 for the app itself, 1, 2, … for the others.");
    EXPECT_EQ(arg(R"({"window": 2})").error(),
              "There is no window 2. 2 windows (0 is the app), tiled as right[50% 0, 50% 1].");
    EXPECT_EQ(arg(R"({"window": 0})").error(), "Window 0's page is not available here.");
    EXPECT_EQ(*arg(R"({"window": 0})", TitledPage{"App", "<b>"}),
              "Window 0 (\"App\") shows this HTML document:\n\n<b>");
    EXPECT_EQ(*arg(R"({"window": 1})"), "Window 1 (\"w1\") shows this HTML document:\n\n<p>1");
}

// A hostile tree from the page or a file: the strict reader refuses one nested past its bound, and a tree
// that still reads is refused by the tree reader past the layout's own, lower bound.
TEST(ScreenModel, DeepTreeFromThePageIsRefused) {
    auto deep = [](int splits) {
        std::string text = R"({"tree":)";
        for (int i = 0; i < splits; ++i) text += R"({"split":"down","sizes":[100],"children":[)";
        text += "0";
        for (int i = 0; i < splits; ++i) text += "]}";
        return text + "}";
    };
    EXPECT_FALSE(parse_json(deep(100000)));
    auto parsed = parse_json(deep(200));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(node_from_json((*parsed)["tree"]).error(), kLayoutTooDeep);
}

TEST(ScreenModel, Placeholders) {
    Window empty = placeholder_window(2);
    EXPECT_EQ(empty.title, "Window 2");
    EXPECT_TRUE(empty.shell);
    EXPECT_EQ(empty.html,
              "<div style=\"position:fixed;inset:0;display:grid;place-items:center;font:600 15px "
              "system-ui,sans-serif;opacity:.45\">Window 2</div>");
    EXPECT_TRUE(is_placeholder_window(empty));
    // Title and page must agree: this title says 3 and the page says 2, so it does not count as a
    // placeholder even with the shell flag set.
    EXPECT_FALSE(is_placeholder_window(Window{"Window 3", empty.html, true}));
    const std::string older =
        "<div style=\"height:100vh;display:grid;place-items:center;font:600 15px "
        "system-ui,sans-serif;opacity:.45\">Notes</div>";
    // The older page is swapped for the current one when the text inside it matches the title.
    // With "Other" it does not, so the page comes back untouched.
    EXPECT_EQ(upgrade_placeholder_page("Notes", older), placeholder_page("Notes"));
    EXPECT_EQ(upgrade_placeholder_page("Other", older), older);
}

TEST(ScreenModel, PlaceJson) {
    // Unknown keys such as x are ignored, and an array is read by position: the window first, then
    // the side.
    EXPECT_EQ(place_from_json(nlohmann::json::parse(R"({"beside": 2, "side": "above", "x": 1})")),
              (Place{2, Side::Above}));
    EXPECT_EQ(place_from_json(nlohmann::json::parse(R"([1, "left"])")), (Place{1, Side::Left}));
    struct Case {
        const char* json;
        const char* error;
    };
    for (Case c : {Case{R"({"side": "right"})", "missing field `beside`"},
                   Case{R"({"beside": 1})", "missing field `side`"},
                   Case{R"({"beside": 1, "side": "up"})",
                        "unknown variant `up`, expected one of `right`, `left`, `below`, `above`"},
                   Case{R"({"beside": -1, "side": "right"})", "invalid value: integer `-1`, expected u32"},
                   Case{R"([1])", "invalid length 1, expected struct Place with 2 elements"},
                   Case{R"("right")", "invalid type: string \"right\", expected struct Place"}}) {
        EXPECT_EQ(place_from_json(nlohmann::json::parse(c.json)).error(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace brelin
