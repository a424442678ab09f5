// The matching form: other spellings of one value meet in it, and its offsets lead back to the original.
#include "core/text/match_form.hpp"

#include <gtest/gtest.h>

#include "core/text/aho_corasick.hpp"

namespace brelin {
namespace {

TEST(MatchForm, OtherSpellingsMeet) {
    const std::pair<std::string, std::string> cases[] = {
        {"Jos\xc3\xa9", "jose"},             // composed
        {"Jose\xcc\x81", "jose"},            // decomposed
        {"\xc4\xb0SMA\xc4\xb0L", "ismail"},  // Turkish capital dotted I
        {"y\xc4\xb1lmaz", "yilmaz"},         // dotless i
        {"\xce\x9d\xce\xaf\xce\xba\xce\xbf\xcf\x82",
         "\xce\xbd\xce\xb9\xce\xba\xce\xbf\xcf\x83"},                         // final sigma
        {"Ma\xe2\x80\x8brie\xc2\xad", "marie"},                               // zero-width space, soft hyphen
        {"\xef\xbc\xa1\xef\xbd\x82", "ab"},                                   // full width
        {"l\xe2\x80\x99\xc3\x89glise", "l'eglise"},                           // typographic apostrophe
        {"Anne\xe2\x80\x91Marie \t O\xe2\x80\x99Neil", "anne-marie o'neil"},  // dash and white space
        {"+351-21.123 4567", "+351211234567"},                                // separators between digits
        {"v1.2 and 3 / 4", "v12 and 34"},
        {"end. ", "end. "},
    };
    for (const auto& [text, form] : cases) EXPECT_EQ(match_form(text), form) << text;
}

TEST(MatchForm, OffsetsLeadBackToTheOriginal) {
    const std::string text =
        "A\xc3\x89\xe2\x80\x8b"
        "b 1-2";
    std::vector<std::uint32_t> origin;
    EXPECT_EQ(match_form(text, &origin), "aeb 12");
    EXPECT_EQ(origin, (std::vector<std::uint32_t>{0, 1, 6, 7, 8, 10, 11}));
}

TEST(MatchForm, TheAutomatonReplacesTheSpanAsWritten) {
    const AhoCorasick automaton({"Jos\xc3\xa9 Garc\xc3\xad"
                                 "a"},
                                AhoCorasick::Form::match_form);
    const std::string text = "to JOSE\xcc\x81  GARCIA\xe2\x80\x8b, hi";
    const auto found = automaton.find_all(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), "JOSE\xcc\x81  GARCIA\xe2\x80\x8b");
}

}  // namespace
}  // namespace brelin
