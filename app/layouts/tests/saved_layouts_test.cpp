/*
 * Runs saving, reading, deleting, restoring and listing against a real temporary directory, and
 * checks the list order and the drawn-tree check without one. The Folder fixture gives each test
 * its own directory and a "layouts" path in it that does not exist at first: a save or the first
 * listing creates it, while tests that put files there beforehand create it themselves. Putting
 * ".examples" there by hand keeps the example layouts out of later listings. The helper save()
 * turns the three outcomes of a save into one string to compare.
 */
#include "app/layouts/saved_layouts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/screen.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

Node two_columns() {
    return Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(0), Node::make_leaf(1)});
}

// value() throws when the tree is refused, so a broken helper ends the test instead of handing on
// an empty layout.
Layout drawn(std::string name) {
    return layout_from_tree(std::move(name), "2026-01-02", two_columns()).value();
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The folder must exist, or the write fails silently. The stream is a temporary, closed at the end
// of the statement, so the bytes are in the file when this returns.
void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// File times move in clock ticks, not nanoseconds: files made within one tick share a time.
// Waits until a new file would be stamped later than `path`.
void wait_for_a_later_file_time(const fs::path& path) {
    // The probe lies beside the file so that both times come from the same file system.
    const fs::path probe = path.parent_path() / ".probe";
    // Gives up silently after 200 rounds of at least a millisecond each; the caller's own check
    // then fails if the times are still equal.
    for (int i = 0; i < 200; ++i) {
        put(probe, "");
        const bool later = fs::last_write_time(probe) > fs::last_write_time(path);
        fs::remove(probe);
        if (later) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> names(const std::vector<LayoutSummary>& list) {
    std::vector<std::string> out;
    for (const LayoutSummary& s : list) out.push_back(s.name);
    return out;
}

struct Folder : ::testing::Test {
    TempDir dir;
    // Built from `dir`, which must therefore stay declared before it.
    fs::path folder = dir.path() / "layouts";

    // Saves `name` and answers the name used (or "(none)" / the error).
    std::string save(std::string name, OnConflict how) {
        Layout layout = drawn(std::move(name));
        auto saved = save_layout_file(folder, layout, how);
        if (!saved) return saved.error();
        // The outer level is the error, the inner one the missing name that "ask" answers for a
        // taken name.
        return saved->value_or("(none)");
    }
};

TEST(ListedBefore, OrdersByTimeThenByTheLowerCasedName) {
    struct Case {
        std::int64_t time_a;
        const char* a;
        std::int64_t time_b;
        const char* b;
        bool before;
    };
    // Time decides first: "Zed" of time 1 precedes "alpha" of time 2. "Same" and "same" are equal
    // once lower-cased, so neither order may answer true; a sort needs that. "ÉTÉ" becomes "été",
    // a prefix of "étés", and so comes first.
    const Case cases[] = {
        {1, "Zed", 2, "alpha", true},   {2, "alpha", 1, "Zed", false},  {5, "alpha", 5, "Beta", true},
        {5, "Beta", 5, "alpha", false}, {5, "Work", 5, "Work 2", true}, {5, "Work 2", 5, "Work", false},
        {5, "ÉTÉ", 5, "étés", true},    {5, "Same", 5, "same", false},  {5, "same", 5, "Same", false},
        {5, "zebra", 5, "Ärger", true},  // byte order of UTF-8: z (7A) before ä (C3 A4)
    };
    for (const Case& c : cases) {
        LayoutSummary a{c.a, 1, "", Node{}, c.time_a};
        LayoutSummary b{c.b, 1, "", Node{}, c.time_b};
        EXPECT_EQ(listed_before(a, b), c.before) << c.a << " / " << c.b;
    }
}

TEST_F(Folder, TheFirstListWritesTheExamplesOnce) {
    auto first = list_layouts(folder, "2026-05-06");
    ASSERT_EQ(first.size(), 3u);
    std::vector<std::string> listed = names(first);
    // The list's order depends on file times, which this test does not control, so the names are
    // sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Single window", "Two columns", "Work"}));
    for (const LayoutSummary& s : first) {
        EXPECT_EQ(s.saved, "2026-05-06");
        EXPECT_EQ(s.windows, s.name == "Single window" ? 1u : s.name == "Two columns" ? 2u : 3u);
    }
    EXPECT_TRUE(fs::exists(folder / ".examples"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "Work.brelin-layout").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Deleting the examples leaves the marker in place, so the next listing stays empty instead of
    // writing them again.
    for (const char* name : {"Single window", "Two columns", "Work"})
        ASSERT_TRUE(delete_saved_layout(folder, name));
    EXPECT_TRUE(list_layouts(folder, "2026-05-06").empty());
}

TEST_F(Folder, ListingLeavesOutWhatIsNoLayoutAndRenamesOlderFiles) {
    put(folder.parent_path() / "x", "");
    fs::create_directories(folder);
    put(folder / ".examples", "");
    put(folder / "notes.txt", "hello");
    put(folder / "x.brelin-layout", "not json");
    // These bytes are not valid UTF-8; the file must be left out without spoiling the rest of the
    // list.
    put(folder / "latin.brelin-layout", "\xE9t\xE9");
    Layout y = drawn("Y");
    // A valid layout whose extension is in capitals: it is missing from the expected names, so the
    // extension is matched by case.
    put(folder / "Y.BRELIN-LAYOUT", layout_file_text(y));
    Layout old = drawn("Old");
    put(folder / "Old.moxalt-layout", layout_file_text(old));
    Layout kept = drawn("Kept");
    put(folder / "Kept.moxalt-layout", layout_file_text(kept));
    put(folder / "Kept.brelin-layout", layout_file_text(kept));
    // Opening a pipe that has no writer would normally block, so a listing that did not skip it
    // would hang here.
    ASSERT_EQ(::mkfifo((folder / "pipe.brelin-layout").c_str(), 0600), 0);

    std::vector<std::string> listed = names(list_layouts(folder, "2026-05-06"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Kept", "Old"}));
    EXPECT_TRUE(fs::exists(folder / "Old.brelin-layout"));
    EXPECT_FALSE(fs::exists(folder / "Old.moxalt-layout"));
    // The new name was taken, so the older file stays as it was, and "Kept" is still listed just
    // once.
    EXPECT_TRUE(fs::exists(folder / "Kept.moxalt-layout"));
}

TEST_F(Folder, SavingAsksReplacesOrKeepsBoth) {
    fs::create_directories(folder);
    put(folder / ".examples", "");
    ASSERT_EQ(save("Work", OnConflict::ask), "Work");
    const std::string first = slurp(folder / "Work.brelin-layout");
    // A taken name under "ask" must leave both the file's bytes and the numbered names untouched,
    // which the next two checks show.
    EXPECT_EQ(save("Work", OnConflict::ask), "(none)");
    EXPECT_EQ(slurp(folder / "Work.brelin-layout"), first);
    EXPECT_FALSE(fs::exists(folder / "Work 2.brelin-layout"));
    EXPECT_EQ(save("Work", OnConflict::keep_both), "Work 2");
    EXPECT_EQ(save("Work", OnConflict::keep_both), "Work 3");
    EXPECT_EQ(read_saved_layout(folder, "Work 3")->name, "Work 3");

    // Without the wait the replaced file could share its time with "Work 3". The tie would then go
    // to the names, "work" sorts before "work 3", and the last check of this test would fail.
    wait_for_a_later_file_time(folder / "Work 3.brelin-layout");
    Layout other = layout_from_tree("Work", "2027-01-01", two_columns()).value();
    ASSERT_EQ(save_layout_file(folder, other, OnConflict::replace).value(), "Work");
    EXPECT_EQ(read_saved_layout(folder, "Work")->saved, "2027-01-01");
    // A replaced layout is a new file: it lists last.
    EXPECT_EQ(names(list_layouts(folder, "2026-05-06")).back(), "Work");
}

TEST_F(Folder, NamesBecomeStemsInsideTheFolder) {
    fs::create_directories(folder);
    put(folder / ".examples", "");
    EXPECT_EQ(save("a/b: c?", OnConflict::ask), "a b c");
    EXPECT_TRUE(fs::exists(folder / "a b c.brelin-layout"));
    // The dots and the slash are dropped, so the file lands in the folder and not in its parent.
    EXPECT_EQ(save("../x", OnConflict::ask), "x");
    EXPECT_TRUE(fs::exists(folder / "x.brelin-layout"));
    // No character of this name survives, so the fallback is used. The empty name below falls back
    // to the same stem, finds it taken and becomes "Layout 2".
    EXPECT_EQ(save("!!!", OnConflict::ask), "Layout");
    EXPECT_EQ(save("", OnConflict::keep_both), "Layout 2");
    // The one entry is "layouts" itself, so none of these names wrote beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Folder, KeepBothAlwaysEnds) {
    const std::string long_name(60, 'n');
    // 60 characters fill a stem, so " 2" needs two of them given up: 58 + 2 = 60.
    EXPECT_EQ(save(long_name, OnConflict::ask), long_name);
    EXPECT_EQ(save(long_name, OnConflict::keep_both), std::string(58, 'n') + " 2");
    EXPECT_EQ(save(long_name, OnConflict::keep_both), std::string(58, 'n') + " 3");
    // A cut that ends in a space leaves no double space.
    const std::string spaced = std::string(57, 's') + " abc";
    // The name has 57 + 4 = 61 characters and loses its last one. For the number it is cut to 58,
    // which ends in the space; that space goes too, leaving 57 letters and " 2".
    EXPECT_EQ(save(spaced, OnConflict::ask), std::string(57, 's') + " ab");
    EXPECT_EQ(save(spaced, OnConflict::keep_both), std::string(57, 's') + " 2");

    // Empty files are enough, since a name counts as taken when its file exists, whatever it
    // holds. With 2 to 10001 all in use the search must end in an error.
    for (int n = 2; n <= 10001; ++n) put(folder / ("L " + std::to_string(n) + ".brelin-layout"), "");
    put(folder / "L.brelin-layout", "");
    EXPECT_EQ(save("L", OnConflict::keep_both),
              "Could not save the layout: every numbered name of \"L\" is taken.");
}

TEST_F(Folder, AFailedReplaceKeepsTheEarlierFile) {
    ASSERT_EQ(save("Work", OnConflict::ask), "Work");
    const std::string before = slurp(folder / "Work.brelin-layout");
    ::chmod(folder.c_str(), 0500);
    // Some users, root above all, may write despite mode 0500. The failure cannot be brought about
    // then, so the test is skipped once the mode is set back.
    if (::access(folder.c_str(), W_OK) == 0) {
        ::chmod(folder.c_str(), 0700);
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    std::string answer = save("Work", OnConflict::replace);
    ::chmod(folder.c_str(), 0700);
    // rfind with position 0 matches at the start only, which makes this a prefix test; the reason
    // after the colon is left open.
    EXPECT_EQ(answer.rfind("Could not save the layout: ", 0), 0u) << answer;
    EXPECT_EQ(slurp(folder / "Work.brelin-layout"), before);
}

TEST_F(Folder, DeletingAndRestoring) {
    // The message names the stem, not the text that was asked for. The folder does not exist yet,
    // and that gives the same answer as a missing file.
    EXPECT_EQ(delete_saved_layout(folder, "../Nope?").error(), "There is no saved layout called \"Nope\".");
    ASSERT_EQ(save("Work", OnConflict::ask), "Work");
    const std::string text = delete_saved_layout(folder, "Work").value();
    EXPECT_FALSE(fs::exists(folder / "Work.brelin-layout"));
    auto back = add_layout_text(folder, text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->name, "Work");
    EXPECT_FALSE(back->renamed);
    // Adding never replaces: the name is in use again, so the same text goes in under the next
    // number and `renamed` reports it.
    auto again = add_layout_text(folder, text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->name, "Work 2");
    EXPECT_TRUE(again->renamed);
    EXPECT_EQ(add_layout_text(folder, "{}").error(), "This is not a Brelin layout file.");
    // A file that is not a layout is still handed back whole when deleted.
    put(folder / "Junk.brelin-layout", "junk");
    EXPECT_EQ(delete_saved_layout(folder, "Junk").value(), "junk");
    EXPECT_EQ(read_saved_layout(folder, "Missing").error(), "There is no saved layout called \"Missing\".");
}

TEST(LayoutFromTree, ChecksTheDrawnTree) {
    std::vector<Node> leaves;
    // Numbered 0 to 100 without a gap or a repeat, so the count alone is at fault.
    for (std::uint32_t i = 0; i < 101; ++i) leaves.push_back(Node::make_leaf(i));
    EXPECT_EQ(layout_from_tree("x", "",
                               Node::make_split(SplitDir::Right, std::vector<std::uint32_t>(101, 1), leaves))
                  .error(),
              "A screen holds at most 100 windows.");
    // Two leaves must be numbered 0 and 1; here 2 stands in for 1.
    EXPECT_EQ(
        layout_from_tree(
            "x", "", Node::make_split(SplitDir::Right, {50, 50}, {Node::make_leaf(0), Node::make_leaf(2)}))
            .error(),
        "The tree must hold windows 0 to 1 once each.");
    auto layout = layout_from_tree("Mine", "2026-01-01", two_columns()).value();
    // The windows are titled by their numbers; the layout's name "Mine" does not become a title.
    EXPECT_EQ(layout.title, "Window 0");
    EXPECT_EQ(layout.html, placeholder_page("Window 0"));
    ASSERT_EQ(layout.windows.extra.size(), 1u);
    EXPECT_EQ(layout.windows.extra[0], placeholder_window(1));
    EXPECT_EQ(layout.windows.columns, 4u);
}

}  // namespace
}  // namespace brelin
