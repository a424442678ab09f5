// The common indentation of a block of lines.
#include "core/pretty/indent.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brelin::pretty {
namespace {

TEST(MinIndent, TableOfBlocks) {
    struct Case {
        std::vector<std::string_view> lines;
        std::size_t start_max;
        std::size_t expected;
    } cases[] = {
        {{}, 80, 80},
        {{"", "   ", "\t"}, 80, 80},  // blank lines only
        {{"    a", "  b", "      c"}, 80, 2},
        {{"    a", "   ", "      c"}, 80, 4},  // a line of only spaces does not count
        {{"\t\ta", "\tb"}, 80, 1},             // a tab is one byte
        {{"x", "  y"}, 80, 0},
        {{"        a"}, 3, 3},                  // never above the starting maximum
        {{"\u3000\u3000a", "\u3000b"}, 80, 3},  // ideographic space: three bytes each
        {{"\u00a0a"}, 80, 2},                   // no-break space is white space
        {{"\u3000"}, 9, 9},                     // blank by Unicode white space
    };
    for (const auto& c : cases) EXPECT_EQ(min_indent(c.lines, c.start_max), c.expected);
}

}  // namespace
}  // namespace brelin::pretty
