/*
 * Checks the text scans that guess from a page's source which stored files it uses, and the
 * address suggested for it. The page is treated as plain text and not parsed, so the tables are
 * mostly about borders: which characters may stand next to a number or a file name for it to
 * count. The scans are tested apart from one another and share no state.
 */
#include "core/publishing/publish_status.hpp"

#include <gtest/gtest.h>

namespace brelin::publish {
namespace {

TEST(PublishStatusScan, NamedFileIds) {
    struct Case {
        std::string page;
        std::vector<std::int64_t> ids;
    };
    // A number counts after a picture-like name with a colon or equals sign, or as the argument of
    // a files call. It must end cleanly: 12a and 12.5 give nothing, not 12. The last rows mix both
    // forms to show that ids come out in page order and not grouped by form.
    const std::vector<Case> cases = {
        {"photoId: 12", {12}},
        {"heroPic=3", {3}},
        {"'imgSrc': 7", {7}},
        {"files.read( 5)", {5}},
        {"\"photoFile\"  :=\n 44;", {44}},
        {"files.url(9); files.info(\t10) files.open(11)", {9, 10, 11}},
        {"width: 400", {}},
        {"x.5", {}},
        {"$12", {}},
        {"a12", {}},
        {"_12", {}},
        {"photoId: 12a", {}},
        {"photoId: 12.5", {}},
        {"photo = 99999999999999999999", {}},  // does not fit 64 bits
        {"files.read(x)", {}},
        {"files.list(4)", {}},  // a listing names no file
        // An id twice counts once, at its first place.
        {"heroPic=3; files.read(12); photoId: 3; asset=12", {3, 12}},
        {"files.read(8); imageId: 2", {8, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(named_file_ids(c.page), c.ids) << c.page;
}

TEST(PublishStatusScan, ReadsStoredFiles) {
    EXPECT_TRUE(reads_stored_files("await files.list()"));
    EXPECT_TRUE(reads_stored_files("files.info(3)"));
    EXPECT_FALSE(reads_stored_files("files.open(3)"));
    EXPECT_FALSE(reads_stored_files("myfiles.readme"));
}

TEST(PublishStatusScan, NamesOnlyBetweenTheirBoundaries) {
    const std::vector<std::string> names = {"beach.png",   "a.b",     "ab",      "nodot",
                                            ".hidden.png", "Cat.JPG", "sun.gif", "x.png"};
    struct Case {
        std::string page;
        std::vector<bool> named;
    };
    // Each result lists one flag per name, in the order of names. A name counts after a quotation
    // mark or slash and before a quotation mark, and the two marks need not match. The names ab,
    // nodot and .hidden.png stay false even when quoted, as they have no dot or begin with one.
    const std::vector<Case> cases = {
        {"src='/beach.png'", {true, false, false, false, false, false, false, false}},
        {"\"beach.png\" `a.b` 'ab' 'nodot' '.hidden.png'",
         {true, true, false, false, false, false, false, false}},
        {"beach.png' and 'beach.png",
         {false, false, false, false, false, false, false, false}},  // page edges
        {"'beach.pngx' 'xbeach.png' (beach.png)", {false, false, false, false, false, false, false, false}},
        {"'cat.jpg' '/Cat.JPG\"", {false, false, false, false, false, true, false, false}},  // case counts
        {"/img/sun.gif`", {false, false, false, false, false, false, true, false}},
        // Overlapping occurrences: the inner name still counts.
        {"'/x.png/x.png'", {false, false, false, false, false, false, false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_in_page(c.page, names), c.named) << c.page;
    EXPECT_TRUE(names_in_page("anything", {}).empty());
}

TEST(PublishStatusScan, SuggestedSlug) {
    EXPECT_EQ(suggested_slug("My Quiz!"), "my-quiz");
    EXPECT_EQ(suggested_slug("A - B"), "a-b");
    EXPECT_EQ(suggested_slug(std::string(80, 'Q')), std::string(60, 'q'));
    // Letters outside ASCII act as separators and are not transliterated, and separators at either
    // end are dropped.
    EXPECT_EQ(suggested_slug("Ünïcödé"), "n-c-d");
    EXPECT_EQ(suggested_slug("日本語"), "my-app");
    EXPECT_EQ(suggested_slug("!?"), "my-app");
    EXPECT_EQ(suggested_slug(""), "my-app");
    // The full form would be 59 letters, a hyphen and b, 61 characters in all. The cut at 60
    // leaves the hyphen last, so it has to be trimmed after the cut as well.
    EXPECT_EQ(suggested_slug(std::string(59, 'a') + " b"), std::string(59, 'a'));
    EXPECT_EQ(suggested_slug("--Tic  Tac 2--"), "tic-tac-2");
}

}  // namespace
}  // namespace brelin::publish
