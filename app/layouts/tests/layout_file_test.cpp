/*
 * Checks the layout text's writer and reader: the exact bytes written, a round trip, a table of
 * accepted and refused texts, how the windows are laid out, the upgrade of an older page, and the
 * size and nesting bounds. The two writer tests start from sample_layout(), while the reader tests
 * build their JSON by hand, mostly with file() and tiles(), so that malformed texts can be given
 * too. Refusals are compared by their whole message, so rewording an error in the reader breaks
 * these tests.
 */
#include "app/layouts/layout_file.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace {

// A tile list of `count` windows: window 0 "App", then "W1", "W2", ….
std::string tiles(std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each tile but the first, so none trails; a count of 0 gives "[]",
        // which is still valid JSON.
        if (i) out += ",";
        out += i == 0 ? R"({"title":"App","html":"<p>app</p>"})"
                      : R"({"title":"W)" + std::to_string(i) + R"(","html":"<p>)" + std::to_string(i) +
                            R"(</p>"})";
    }
    return out + "]";
}

// Adds the braces and nothing else, so a member left out, given twice or of the wrong kind reaches
// the reader just as the case wrote it.
std::string file(std::string members) {
    return "{" + members + "}";
}

// The tree names the leaves 0, 1 and 2: window 0 from title and html, the others from the two
// extra windows. Adding or removing a window means changing the tree and the expected text below
// as well.
Layout sample_layout() {
    Layout layout;
    layout.name = "Désk";
    layout.saved = "2026-03-04";
    layout.title = "Clock \"ä\"\t\u0001";
    layout.html = "<p>zeit\n</p>";
    layout.windows.extra = {Window{"Notes \u00e9\b\f\r\u001f", "<b>n</b>", true},
                            Window{"Third", "<i>3</i>", true}};
    layout.windows.columns = 3;
    layout.windows.tree = Node::make_split(
        SplitDir::Right, {60, 40},
        {Node::make_leaf(0),
         Node::make_split(SplitDir::Down, {50, 50}, {Node::make_leaf(1), Node::make_leaf(2)})});
    return layout;
}

TEST(LayoutFileText, WritesTheFormatByteForByte) {
    // Pins down two spaces per level, one array element per line, leaves as bare numbers, window 0
    // first among the windows, and no newline after the last brace.
    const std::string expected =
        "{\n"
        "  \"brelin_layout\": 2,\n"
        "  \"name\": \"Désk\",\n"
        "  \"saved\": \"2026-03-04\",\n"
        "  \"columns\": 3,\n"
        "  \"tree\": {\n"
        "    \"split\": \"right\",\n"
        "    \"sizes\": [\n"
        "      60,\n"
        "      40\n"
        "    ],\n"
        "    \"children\": [\n"
        "      0,\n"
        "      {\n"
        "        \"split\": \"down\",\n"
        "        \"sizes\": [\n"
        "          50,\n"
        "          50\n"
        "        ],\n"
        "        \"children\": [\n"
        "          1,\n"
        "          2\n"
        "        ]\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"windows\": [\n"
        "    {\n"
        "      \"title\": \"Clock \\\"ä\\\"\\t\\u0001\",\n"
        "      \"html\": \"<p>zeit\\n</p>\"\n"
        "    },\n"
        "    {\n"
        "      \"title\": \"Notes é\\b\\f\\r\\u001f\",\n"
        "      \"html\": \"<b>n</b>\"\n"
        "    },\n"
        "    {\n"
        "      \"title\": \"Third\",\n"
        "      \"html\": \"<i>3</i>\"\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(layout_file_text(sample_layout()), expected);
}

// An error made alike in writer and reader would pass here unseen; the byte-for-byte test is what
// catches that.
TEST(LayoutFileText, WrittenAndReadAgainKeepsTheLayout) {
    const Layout written = sample_layout();
    auto read = read_layout_text(layout_file_text(written));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->name, "Désk");
    EXPECT_EQ(read->saved, written.saved);
    EXPECT_EQ(read->title, written.title);
    EXPECT_EQ(read->html, written.html);
    EXPECT_EQ(read->windows.columns, 3u);
    EXPECT_TRUE(nodes_equal(read->windows.tree, written.windows.tree));
    ASSERT_EQ(read->windows.extra.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read->windows.extra[i].title, written.windows.extra[i].title);
        EXPECT_EQ(read->windows.extra[i].html, written.windows.extra[i].html);
        // The text carries no such flag, as the expected bytes above show, so the reader has to
        // set it itself.
        EXPECT_TRUE(read->windows.extra[i].shell);
    }
}

// One row of the table below. The label is printed on failure, as the rows share the same two
// checks and a line number would not tell them apart.
struct ReadCase {
    const char* label;
    std::string text;
    std::string error;  // empty: read
};

TEST(ReadLayoutText, RefusesWhatIsNoLayout) {
    // All that a layout needs except the version key, so a row built on it passes or fails by its
    // version or by the one member it adds.
    const std::string ok_members = R"("name":"N","columns":2,"windows":)" + tiles(2);
    const std::string not_layout = "This is not a Brelin layout file.";
    // Wraps leaf 0 in 200 splits, alternating down and right. Each split has two sizes for its two
    // children, so the row is about depth and not about the form of a node.
    const std::string deep_tree = [] {
        std::string tree = "0";
        for (int i = 0; i < 200; ++i)
            tree = R"({"split":")" + std::string(i % 2 ? "right" : "down") +
                   R"(","sizes":[50,50],"children":[)" + tree + ",1]}";
        return tree;
    }();
    // A newer version wins over other errors: the row whose name is 5 still gets the "newer" text.
    // The version must be a plain whole number, so 2e0 is refused although it equals 2, and a
    // wrong new key is not rescued by a right old one. Null for tree, widths or saved counts as
    // left out. 4294967296 is 2^32, the first value past 32 bits. The rows with 100 and 101 tiles
    // sit on either side of the window bound.
    const std::vector<ReadCase> cases = {
        {"version 2", file(R"("brelin_layout":2,)" + ok_members), ""},
        {"version 0", file(R"("brelin_layout":0,)" + ok_members), ""},
        {"older key alone", file(R"("moxalt_layout":1,)" + ok_members), ""},
        {"both keys", file(R"("brelin_layout":2,"moxalt_layout":1,)" + ok_members), not_layout},
        {"newer", file(R"("brelin_layout":3,)" + ok_members),
         "This layout was made by a newer Brelin (layout version 3). Update Brelin to open it."},
        {"newer with nothing else right", file(R"("brelin_layout":3,"name":5)"),
         "This layout was made by a newer Brelin (layout version 3). Update Brelin to open it."},
        {"negative version", file(R"("brelin_layout":-1,)" + ok_members), not_layout},
        {"fractional version", file(R"("brelin_layout":2.5,)" + ok_members), not_layout},
        {"exponent version", file(R"("brelin_layout":2e0,)" + ok_members), not_layout},
        {"text version", file(R"("brelin_layout":"2",)" + ok_members), not_layout},
        {"wrong new key, right old key", file(R"("brelin_layout":"2","moxalt_layout":1,)" + ok_members),
         not_layout},
        {"no version", file(ok_members), not_layout},
        {"byte-order mark", "\xEF\xBB\xBF" + file(R"("brelin_layout":2,)" + ok_members), not_layout},
        {"array", "[" + file(R"("brelin_layout":2,)" + ok_members) + "]", not_layout},
        {"not JSON", "brelin", not_layout},
        {"no name", file(R"("brelin_layout":2,"columns":2,"windows":)" + tiles(2)), not_layout},
        {"no columns", file(R"("brelin_layout":2,"name":"N","windows":)" + tiles(2)), not_layout},
        {"no windows", file(R"("brelin_layout":2,"name":"N","columns":2)"), not_layout},
        {"negative columns", file(R"("brelin_layout":2,"name":"N","columns":-1,"windows":)" + tiles(2)),
         not_layout},
        {"tile without html", file(R"("brelin_layout":2,"name":"N","columns":2,"windows":[{"title":"a"}])"),
         not_layout},
        {"a member twice",
         file(R"("brelin_layout":2,"name":"A","name":"B","columns":2,"windows":)" + tiles(2)), not_layout},
        {"tree of another kind", file(R"("brelin_layout":2,"tree":"0",)" + ok_members), not_layout},
        {"tree with a fractional size",
         file(R"("brelin_layout":2,"tree":{"split":"right","sizes":[50.5,49.5],"children":[0,1]},)" +
              ok_members),
         not_layout},
        {"width past 32 bits", file(R"("brelin_layout":2,"widths":[4294967296,1],)" + ok_members),
         not_layout},
        {"tree nested past the bound", file(R"("brelin_layout":2,"tree":)" + deep_tree + "," + ok_members),
         not_layout},
        {"null tree, widths and saved",
         file(R"("brelin_layout":2,"tree":null,"widths":null,"saved":null,)" + ok_members), ""},
        {"no windows in the list", file(R"("brelin_layout":2,"name":"N","columns":2,"windows":[])"),
         "The layout has no windows."},
        {"100 tiles", file(R"("brelin_layout":2,"name":"N","columns":2,"windows":)" + tiles(100)), ""},
        {"101 tiles", file(R"("brelin_layout":2,"name":"N","columns":2,"windows":)" + tiles(101)),
         "A layout holds at most 100 windows."},
    };
    // The checks are EXPECT, not ASSERT, so one failing row does not hide the rows after it.
    for (const ReadCase& c : cases) {
        auto read = read_layout_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << c.label << ": " << (read ? "" : read.error());
        } else {
            // error() may not be called on a text that was read, so an unexpected success is
            // compared as "(read)" and shows up under that word.
            EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.label;
        }
    }
}

TEST(ReadLayoutText, LaysTheWindowsOut) {
    // The tree names window 1, but there is one tile, so a single leaf 0 takes its place. The 4 is
    // not the upper bound of the columns: with two windows, below, 50 comes out as 20.
    auto single = read_layout_text(file(
        R"("brelin_layout":2,"name":"a/b: c?","columns":9,"tree":{"split":"right","sizes":[50,50],"children":[0,1]},"windows":)" +
        tiles(1)));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->name, "a b c");
    EXPECT_EQ(single->saved, "");
    EXPECT_TRUE(single->windows.extra.empty());
    EXPECT_TRUE(nodes_equal(single->windows.tree, Node::make_leaf(0)));
    EXPECT_EQ(single->windows.columns, 4u);

    // With two windows the columns are held to 1 to 20, so 0 becomes 1 and 50 becomes 20 instead
    // of the file being refused.
    auto few = read_layout_text(file(R"("brelin_layout":2,"name":"N","columns":0,"windows":)" + tiles(2)));
    ASSERT_TRUE(few.has_value());
    EXPECT_EQ(few->windows.columns, 1u);
    auto many = read_layout_text(file(R"("brelin_layout":2,"name":"N","columns":50,"windows":)" + tiles(2)));
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->windows.columns, 20u);

    // A tree that leaves a window out gives way to the grid of the widths.
    auto grid = read_layout_text(file(
        R"("brelin_layout":2,"name":"N","columns":3,"widths":[20,30,50],"tree":{"split":"right","sizes":[50,50],"children":[0,1]},"windows":)" +
        tiles(3)));
    ASSERT_TRUE(grid.has_value());
    // Three tiles in 3 columns make one row, so the widths 20, 30 and 50 become the sizes of a
    // single right split.
    EXPECT_TRUE(nodes_equal(grid->windows.tree,
                            Node::make_split(SplitDir::Right, {20, 30, 50},
                                             {Node::make_leaf(0), Node::make_leaf(1), Node::make_leaf(2)})));
}

TEST(ReadLayoutText, UpgradesTheOlderEmptyWindowPage) {
    // This goes inside a JSON string, so the backslashes before the quotes are part of the raw
    // text; the reader turns them into plain quotes.
    const std::string older =
        R"(<div style=\"height:100vh;display:grid;place-items:center;font:600 15px system-ui,sans-serif;opacity:.45\">Window 1</div>)";
    auto read = read_layout_text(file(
        R"("brelin_layout":1,"name":"N","columns":2,"windows":[{"title":"A","html":"<p>a</p>"},{"title":"Window 1","html":")" +
        older + R"("},{"title":"Other","html":")" + older + R"("}])"));
    ASSERT_TRUE(read.has_value()) << read.error();
    // The page says "Window 1" and so does this window's title, so it is upgraded. The next window
    // holds the same page under the title "Other" and keeps it, which the "100vh" still found in
    // it shows.
    EXPECT_EQ(read->windows.extra[0].html, placeholder_page("Window 1"));
    EXPECT_NE(read->windows.extra[1].html, placeholder_page("Other"));
    EXPECT_NE(read->windows.extra[1].html.find("100vh"), std::string::npos);
}

TEST(ReadLayoutText, TheSizeBoundCountsBytesBeforeParsing) {
    std::string body =
        file(R"("brelin_layout":2,)" + std::string(R"("name":"N","columns":2,"windows":)") + tiles(2));
    // Blanks after the closing brace are legal JSON, so the padding changes the size and nothing
    // else. The bound is 20 × 1024 × 1024 bytes, and a text of exactly that size is still read.
    std::string exact = body + std::string(kMaxLayoutBytes - body.size(), ' ');
    ASSERT_EQ(exact.size(), 20'971'520u);
    EXPECT_TRUE(read_layout_text(exact).has_value());
    EXPECT_EQ(read_layout_text(exact + " ").error(), "The file is larger than 20 MB.");
}

TEST(ReadLayoutText, ADeeplyNestedFileOfTwentyMegabytesIsNoLayout) {
    // Arrays nested millions of levels deep inside an ignored member: refused, never a crash.
    const std::string head =
        R"({"brelin_layout":2,"name":"N","columns":2,"windows":[{"title":"A","html":"a"}],"x":)";
    // What the head and the last brace leave over is shared between opening and closing brackets.
    // Halving rounds down, so the text may end one byte short of the bound but never passes it;
    // past it, the size message would come instead of the one expected below.
    const std::size_t depth = (kMaxLayoutBytes - head.size() - 1) / 2;
    std::string text = head;
    text.append(depth, '[');
    text.append(depth, ']');
    text += "}";
    ASSERT_LE(text.size(), kMaxLayoutBytes);
    EXPECT_GT(text.size(), 20'000'000u);
    // The brackets balance, so depth is the only thing wrong. At some ten million levels, code
    // that calls itself once per level would run out of stack.
    EXPECT_EQ(read_layout_text(text).error(), "This is not a Brelin layout file.");
}

}  // namespace
}  // namespace brelin
