#include "base/utf8_cut.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(Utf8Cut, StepsBackToTheStartOfTheCharacterTheLimitFallsIn) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::size_t cut;
    } const cases[] = {
        {"abc", 5, 3},           // shorter: all of it
        {"abc", 3, 3},           // as long as the limit
        {"abcdef", 4, 4},        // a cut between ASCII letters
        {"a\u00e4b", 2, 1},      // inside the two bytes of \u00e4
        {"a\u00e4b", 3, 3},      // just after it
        {"\u20ac\u20ac", 4, 3},  // inside the second three-byte euro sign
        {"\U0001F600x", 3, 0},   // inside the only (four-byte) character: nothing
        {"\U0001F600x", 4, 4},   // right after it
        {"abc", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " at " << c.limit);
        EXPECT_EQ(utf8_cut(c.text, c.limit), c.cut);
    }
}

}  // namespace
}  // namespace brelin
