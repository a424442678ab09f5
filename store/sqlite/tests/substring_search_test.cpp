#include "store/sqlite/substring_search.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

// What the trigram table is asked: runs of three or more characters on which SQLite's case folding and the
// full lower case agree, each a quoted phrase; the rest is left to the exact rule.
TEST(TrigramQuery, RunsTheTableCanLookUp) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"arde"}, "\"arde\""},
        {{"garden", "timer"}, "\"garden\" AND \"timer\""},
        {{"erfassung"}, "\"erfassung\""},
        {{"kelvin"}, "\"kelvin\""},
        {{"caf\u00e9"}, "\"caf\u00e9\""},
        {{"\u043f\u0440\u0438\u0432\u0435\u0442"}, "\"\u043f\u0440\u0438\u0432\u0435\u0442\""},
        {{"\u65e5\u8a18\u30a2\u30d7\u30ea"}, "\"\u65e5\u8a18\u30a2\u30d7\u30ea\""},
        {{"say\"hi\""}, "\"say\"\"hi\"\"\""},
        // Too short for a trigram: nothing to look up.
        {{"\u65e5\u8a18"}, ""},
        {{"ab", "c"}, ""},
        {{}, ""},
        // A final sigma is lowered by its place in a word; the dotted i of "İ" is two code points.
        {{"\u03bf\u03b4\u03bf\u03c2"}, "\"\u03bf\u03b4\u03bf\""},
        {{"i\u0307stanbul"}, "\"stanbul\""},
        {{"taxi"}, "\"tax\""},
        {{"ski\u0307"}, ""},
        // A replaced bad byte never matches the bytes it stands for.
        {{"ab\ufffdcde"}, "\"cde\""},
    };
    for (const auto& [words, expected] : cases) {
        EXPECT_EQ(trigram_lookup(words).match, expected) << (words.empty() ? "" : words[0]);
    }
}

// Whether the table's answer is the rule's, so that no app need be held to the rule: only words looked up
// whole, none of whose characters the table finds for another character that lowers to something else, or
// only for characters of kFoldedApart (whose apps are listed in `apps_inexact`).
TEST(TrigramQuery, ExactOnlyWhereTheTableAgreesWithTheRule) {
    using Exact = TrigramLookup::Exact;
    const std::pair<std::vector<std::string>, Exact> cases[] = {
        {{"garden", "timer"}, Exact::all},
        {{"arde"}, Exact::all},
        {{"button"}, Exact::all},
        {{"kelvin"}, Exact::all},  // the Kelvin sign folds and lowers to "k" alike
        {{"caf\u00e9"}, Exact::all},
        {{"\u65e5\u8a18\u30a2\u30d7\u30ea"}, Exact::all},
        {{"buy\"hi\""}, Exact::all},
        {{}, Exact::none},
        // Too short to be looked up whole.
        {{"garden", "ti"}, Exact::none},
        {{"\u65e5\u8a18"}, Exact::none},
        // The table finds "s" for the long s and "\u03bc" for the micro sign, which lower to themselves;
        // "σ" for a capital sigma that lowers to "ς" at the end of a word.
        {{"colours"}, Exact::plain},
        {{"button", "colours"}, Exact::plain},
        {{"\u03bcsec"}, Exact::plain},
        {{"\u03bf\u03b4\u03bf\u03c3"}, Exact::plain},
        // Characters the table looks up as others.
        {{"\u017ftop"}, Exact::none},
        {{"\u00b5sec"}, Exact::none},
        {{"\u03bf\u03b4\u03bf\u03c2"}, Exact::none},  // a final sigma is never looked up
        // An "i" that ends a word may stand for "\u0130"; the dot above is never looked up.
        {{"taxi"}, Exact::none},
        {{"i\u0307stanbul"}, Exact::none},
        {{"timer"}, Exact::all},
        // U+FFFF is read by the table as U+FFFD, which is never looked up.
        {{"odd\uffffmark"}, Exact::none},
        {{"ab\ufffdcde"}, Exact::none},
    };
    for (const auto& [words, exact] : cases) {
        EXPECT_EQ(trigram_lookup(words).exact, exact) << (words.empty() ? "" : words[0]);
    }
}

}  // namespace
}  // namespace brelin
