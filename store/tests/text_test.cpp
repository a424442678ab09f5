/*
 * Pins down exact results of the text helpers: LIKE escaping, title cleaning and the choice of an
 * app's title, plus two known hashes from base/hash.hpp.
 */
#include "store/text.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"

namespace brelin {
namespace {

TEST(EscapeLike, EscapesTheThreeSpecials) {
    EXPECT_EQ(escape_like("50%_off\\"), "50\\%\\_off\\\\");
}

TEST(Fnv1aHex, KnownValues) {
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
}

TEST(CleanTitle, Cases) {
    EXPECT_EQ(clean_title("\"  two   words  \""), "two words");
    EXPECT_EQ(clean_title("word <b>markup</b>"), "word");
    EXPECT_EQ(clean_title("first\nsecond"), "first");
    EXPECT_EQ(clean_title(std::string(100, 'x')), std::string(80, 'x') + "\u2026");
    // Trimming touches the ends alone, so the quotation mark before "hi" stays.
    EXPECT_EQ(clean_title("say \"hi\""), "say \"hi");
}

TEST(AppTitle, TitleThenPageThenFallback) {
    EXPECT_EQ(app_title(" Mine ", "<title>Page</title>", "req"), "Mine");
    EXPECT_EQ(app_title("", "<html><TITLE>Big Page</TITLE>", "req"), "Big Page");
    // The page title's first line is empty, so the fallback's first request wins.
    EXPECT_EQ(app_title("", "<title>\nx</title>", "first \u2192 second"), "first");
    EXPECT_EQ(app_title("", "<p>none", "only"), "only");
}

}  // namespace
}  // namespace brelin
