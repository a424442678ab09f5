/*
 * Checks the quoted, escaped form that debug_quote gives a text.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(debug_quote(""), "\"\"");
    EXPECT_EQ(debug_quote("plain é"), "\"plain é\"");
    // The length 12 is needed because the text holds a NUL byte, where a plain literal would end.
    EXPECT_EQ(debug_quote(std::string("a\"b\\c\n\r\t\0d\x01\x7f", 12)), R"("a\"b\\c\n\r\t\0d\u{1}\u{7f}")");
}

}  // namespace
}  // namespace brelin
