/*
 * Checks the text helpers on UTF-8 input: case mapping and folding, prompt normalising, trimming
 * and joining at white space, validity, and characters that show nothing. Most tests are tables of
 * inputs with expected results. Ill-formed bytes are treated differently by each helper: the case
 * mappings return nullopt, utf8_lossy puts U+FFFD in their place, and the trimming functions leave
 * them where they are. A last test covers the conversion of clock times to whole seconds.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include "base/blank.hpp"
#include "base/clock.hpp"

namespace brelin {
namespace {

TEST(UnicodeLower, FullMappingWithFinalSigma) {
    EXPECT_EQ(unicode_lower("\u00c4BC"), "\u00e4bc");
    // The capital sigma ends the word, so it becomes "ς"; elsewhere in a word it would become "σ".
    EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // ΟΔΟΣ → οδος
    EXPECT_EQ(unicode_lower("Make a TIMER"), "make a timer");
    EXPECT_EQ(unicode_lower(std::string("bad \xff")), std::nullopt);
}

TEST(UnicodeUpper, FullMapping) {
    EXPECT_EQ(unicode_upper("post"), "POST");
    EXPECT_EQ(unicode_upper("stra\u00dfe"), "STRASSE");  // ß upper-cases to two letters
    EXPECT_EQ(unicode_upper("\u00e9t\u00e9"), "\u00c9T\u00c9");
    EXPECT_EQ(unicode_upper(std::string("bad \xff")), std::nullopt);
}

TEST(LowerChar, MapsOneCharacterWithoutContext) {
    // With no neighbours to look at, the plain "σ" is given even though the same letter may lower
    // to "ς" within a text.
    EXPECT_EQ(lower_char(U'\u03a3'), std::u32string(U"\u03c3"));
    EXPECT_EQ(lower_char(U'\u0130'), std::u32string(U"i\u0307"));  // İ lowers to two code points
}

// Case folding changes capitals and the letters that only fold ("ß" to "ss", "ſ" to "s", "ς" to "σ");
// lower-case letters without another folded form, digits and ideographs stay.
TEST(ChangesWhenCasefolded, CapitalsAndFoldedOnlyLetters) {
    // The micro sign folds to the Greek mu and the Kelvin sign to "k", though both look like
    // letters that would stay.
    for (char32_t c : {U'A', U'\u00df', U'\u017f', U'\u03c2', U'\u00b5', U'\u212a', U'\u0130'})
        EXPECT_TRUE(changes_when_casefolded(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'a', U'7', U'\u00e9', U'\u03c3', U'\u65e5', U'\uffff'})
        EXPECT_FALSE(changes_when_casefolded(c)) << static_cast<std::uint32_t>(c);
}

TEST(NormalizePrompt, Examples) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The list's type is spelled out because a range-for can't deduce it from nested braces. In
    // the cases, punctuation goes at the two ends and stays inside: the opening quote and the
    // final ellipsis are dropped, while the closing quote and the comma after "hello" remain.
    for (const Case& c : std::initializer_list<Case>{
             {" Make a TIMER!! ", "make a timer"},
             {"   ", ""},
             {"Hello,   World", "hello, world"},
             {"\u201cA quote\u201d inside and\u2026", "a quote\u201d inside and"},
             {"!!!", ""},
             {"\u00a0tab\tand\nline\u2003", "tab and line"},
         }) {
        EXPECT_EQ(normalize_prompt(c.in), c.out) << c.in;
    }
}

TEST(Utf8Lossy, ReplacesBadSequences) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    // The literal is split because a hex escape takes in every hex digit that follows: joined,
    // "\xffb" would be read as one escape.
    EXPECT_EQ(utf8_lossy(std::string("a\xff"
                                     "b")),
              "a\ufffd"
              "b");
}

TEST(TrimWhite, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white("\u3000 x y \u00a0"), "x y");
    EXPECT_EQ(trim_white("   "), "");
    // The count is in characters, not bytes: the 2 asked for here take up 4 bytes.
    EXPECT_EQ(first_chars("\u00e4\u00f6\u00fc", 2), "\u00e4\u00f6");
}

TEST(TrimWhite, StartStopsAtTextAndAtBrokenSequences) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } const cases[] = {
        {"\u3000\n x ", "x "},     {"  ", ""},
        {" \xe3\x80", "\xe3\x80"},  // a stream piece cut inside U+3000 is kept for the next piece
        {" \xff ", "\xff "},       {"\u00a0\u2028\u00e4", "\u00e4"},
    };
    // U+3000 is the bytes E3 80 80. With the last one absent, the first two can't yet be known as
    // white space, so trimming stops before them.
    for (const auto& c : cases) EXPECT_EQ(trim_white_start(c.in), c.out) << c.in;
}

TEST(ValidUtf8, RefusesEveryIllFormedSequence) {
    // In the longer cases the position matters: after 16 letters the bad byte opens the third
    // block of eight, and after 23 the lead byte is that block's last, so its trail byte would
    // have to come from beyond the block.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\u00e4\u20ac\U0001F600", true},
        {std::string("a\0b", 3), true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},              // a lone trail byte
        {"\xef\xbf\xbd", true},       // U+FFFD itself
        // After runs of ASCII longer than eight bytes, at different places in a block of eight.
        {std::string(19, 'a') + "\u00e4" + std::string(13, 'b') + "\U0001F600x", true},
        {std::string(16, 'a') + "\xff", false},
        {std::string(17, 'a') + "\xe0\x80\xaf" + std::string(20, 'c'), false},
        {std::string(23, 'a') + "\xc3", false},
        {std::string(23, 'a') + "\xc3" + std::string(9, 'd'), false},
        {std::string(40, 'a') + "\xed\xa0\x80", false},
    };
    // PrintToString escapes the bytes, so that ill-formed text can still be read in a failure
    // message.
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(CollapseWhite, JoinsTheWordsWithOneSpace) {
    // Runs that mix ASCII and Unicode white space become one space, and none is left at either
    // end.
    EXPECT_EQ(collapse_white(" \t a\u00a0\u00a0b\n\nc \u3000"), "a b c");
    EXPECT_EQ(collapse_white("one"), "one");
    EXPECT_EQ(collapse_white(" \n "), "");
}

TEST(BlankLooking, EveryCharacterThatShowsNothing) {
    // Goes beyond white space: joiners, direction marks, Hangul fillers, variation selectors, tag
    // characters and control characters count too. The empty braille pattern U+2800 is blank,
    // while U+2801, with one dot, is in the list below.
    for (char32_t c :
         {U' ',      U'\t',         U'\r',         U'\v',         U'\f',          U'\u0085',
          U'\u00a0', U'\u00ad',     U'\u034f',     U'\u061c',     U'\u115f',      U'\u1160',
          U'\u1680', U'\u180e',     U'\u2000',     U'\u200a',     U'\u200b',      U'\u200d',
          U'\u200e', U'\u2028',     U'\u2029',     U'\u202f',     U'\u205f',      U'\u2060',
          U'\u2064', U'\u2800',     U'\u3000',     U'\u3164',     U'\ufe0f',      U'\ufeff',
          U'\uffa0', U'\U000e0001', U'\U000e0041', U'\U000e0100', char32_t{0x7f}, char32_t{0x1b}})
        EXPECT_TRUE(is_blank_looking(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c :
         {U'a', U'.', U'-', U'_', U'\u00e9', U'\u2801', U'\u3042', U'\uac00', U'\ufffd', U'\U0001f600'})
        EXPECT_FALSE(is_blank_looking(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TrimAsciiWhite, TrimsOnlyAsciiWhiteSpace) {
    // The no-break and ideographic spaces stay, unlike with trim_white, and a stray byte counts as
    // text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\t key \r\n", "key"},
        {"a b", "a b"},
        {"\u00a0x\u3000", "\u00a0x\u3000"},
        {" \xff ", "\xff"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_ascii_white(text), trimmed) << text;
}

TEST(NowSecs, TruncatesAndStopsAt1970) {
    using namespace std::chrono;
    // 1999 ms is cut to 1 second, not rounded to 2; a time before 1970 gives 0 and not a negative
    // number.
    EXPECT_EQ(secs_since_1970(system_clock::time_point(milliseconds(1999))), 1);
    EXPECT_EQ(secs_since_1970(system_clock::time_point(seconds(-5))), 0);
}

}  // namespace
}  // namespace brelin
