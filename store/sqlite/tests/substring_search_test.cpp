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
        EXPECT_EQ(trigram_query(words), expected) << (words.empty() ? "" : words[0]);
    }
}

}  // namespace
}  // namespace brelin
