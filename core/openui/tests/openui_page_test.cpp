/*
 * Compares pages and decoded strings with complete expected values, so a changed line break in the
 * shell fails as surely as a missing escape. The page tests cover the title, the trimmed program
 * and the way a script end is stored and taken back out. The reader's test runs a table of inputs
 * cut off at different points.
 */
#include "core/openui/openui_page.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(OpenUiPage, IsTheShellAroundTheTrimmedProgram) {
    EXPECT_EQ(
        openui_page("Todo", "\n  root = Stack([])  \n"),
        "<!doctype html>\n<html><head><title>Todo</title></head>\n<body>\n"
        "<script type=\"text/openui\" id=\"openui-src\">\nroot = Stack([])\n</script>\n</body></html>\n");
    EXPECT_EQ(kOpenUiSourceTag.size(), 43u);
}

TEST(OpenUiPage, ATitleWithMarkupIsText) {
    EXPECT_EQ(openui_page("A<b>", "root = Stack([])"),
              "<!doctype html>\n<html><head><title>A&lt;b&gt;</title></head>\n<body>\n"
              "<script type=\"text/openui\" id=\"openui-src\">\nroot = Stack([])\n</script>\n</body></html>\n");
}

TEST(OpenUiPage, EscapesTheTitleAndEveryScriptEndInAnyCase) {
    const std::string page =
        openui_page("<b>A & B</b>", "t = \"</SCRIPT>\" u = \"</script\" v = \"</ScRiPt x\"");
    EXPECT_NE(page.find("<title>&lt;b&gt;A &amp; B&lt;/b&gt;</title>"), std::string::npos);
    // Three spellings come out alike, because the replacement has one fixed letter case.
    EXPECT_NE(page.find("t = \"<\\/script>\" u = \"<\\/script\" v = \"<\\/script x\""), std::string::npos);
    // The only script end left is the shell's own.
    EXPECT_EQ(page.find("</script"), page.rfind("</script"));
}

TEST(OpenUiPage, AStoredScriptEndComesBackOut) {
    const std::string program = "t = TextContent(\"</SCRIPT> and </Script\")";
    const std::string page = openui_page("T", program);
    // The extra 1 skips the line break the shell writes after the opening tag; the search for the
    // end starts from the back and leaves out the line break before the closing tag.
    const std::size_t start = page.find(kOpenUiSourceTag) + kOpenUiSourceTag.size() + 1;
    const std::string stored = page.substr(start, page.rfind("\n</script>") - start);
    EXPECT_EQ(stored, "t = TextContent(\"<\\/script> and <\\/script\")");
    // The way back restores the script ends in lower case only, so the result differs from
    // `program` in its letters' case.
    EXPECT_EQ(openui_source_text(stored, "<\\/script", "</script"), "t = TextContent(\"</script> and </script\")");
}

TEST(OpenUiPage, SourceTextReplacesWithoutRegardToCase) {
    EXPECT_EQ(openui_source_text("aXbxB", "xb", "-"), "a--");
    EXPECT_EQ(openui_source_text("abc", "", "-"), "abc");
    // A text shorter than the pattern never enters the search loop and comes back whole.
    EXPECT_EQ(openui_source_text("</scrip", "</script", "!"), "</scrip");
}

TEST(OpenUiPage, TheStreamingPageIsAnEmptyProgramMarkedAsStreaming) {
    EXPECT_EQ(openui_stream_page("Fish & <chips>"),
              "<!doctype html>\n<html><head><meta name=\"openui-stream\"><title>Fish &amp; &lt;chips&gt;</title>"
              "</head>\n<body>\n<script type=\"text/openui\" id=\"openui-src\">\n\n</script>\n</body></html>\n");
}

TEST(OpenUiStreamText, ReadsWhatHasArrived) {
    struct Case {
        std::string_view input;
        std::string_view text;
        bool complete;
        std::size_t used;
    };
    // `used` counts input characters, not decoded ones: a letter, a six-character escape and the
    // quote make 1 + 6 + 1 = 8, and a surrogate pair, "!" and the quote make 12 + 1 + 1 = 14. A
    // row cut off inside an escape stops in front of its backslash, hence 1 after a single letter.
    const Case cases[] = {
        {"abc", "abc", false, 3},
        {"ab\"rest", "ab", true, 3},
        {"a\\n\\t\\\"\\/\\\\b\"", "a\n\t\"/\\b", true, 13},
        {"x\\u00", "x", false, 1},
        {"x\\", "x", false, 1},
        {"x\\u00e9\"", "x\xC3\xA9", true, 8},
        {"x\\u00zz9\"", "x", false, 1},
        {"\\ud83d\\ude00!\"", "\xF0\x9F\x98\x80!", true, 14},
        {"a\\ude00b\"", "ab", true, 9},
        {"a\\ud83d", "a", false, 1},
        {"a\\ud83d\\u00", "a", false, 1},
        {"a\\ud83db\"", "a", false, 1},
        {"", "", false, 0},
    };
    for (const Case& c : cases) {
        const StreamText read = openui_stream_text(c.input);
        // The input is printed with a failure, since the rows share these three checks.
        EXPECT_EQ(read.text, c.text) << c.input;
        EXPECT_EQ(read.complete, c.complete) << c.input;
        EXPECT_EQ(read.used, c.used) << c.input;
    }
}

}  // namespace
}  // namespace brelin
