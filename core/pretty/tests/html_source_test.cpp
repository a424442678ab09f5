/*
 * Checks format_html_source from the outside: a page goes in as a string and the whole layout is
 * compared byte for byte, so a missing space or line feed fails a test. Small inputs sit in tables
 * of Case that go through check, while the sample page comes from the data directory through
 * read_data. Pages too large to spell out are built in loops or by the helpers in shapes, and
 * their layouts are held to size bounds, computed text or pinned fingerprints. The tests share no
 * state and can run in any order.
 */
#include "base/tests/build_paths.hpp"
#include "core/pretty/html_source.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/pretty/tests/shapes.hpp"

namespace brelin::pretty {
namespace {

// Opens the file in binary mode so that line feeds reach the comparison unchanged on every
// platform. A file that can't be opened gives an empty string, not an error, so callers have to
// check for that where it matters.
std::string read_data(const std::string& name) {
    std::ifstream in(build_paths::source_dir().string() + "/core/pretty/tests/data/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// Uses EXPECT, so one failing case doesn't stop the rest of its table. The name and input are
// printed because a failure is reported at the line in here, which is the same for every case.
void check(const Case& c) {
    EXPECT_EQ(format_html_source(c.input), c.expected) << c.name << "\ninput: " << c.input;
}

TEST(FormatHtmlSource, SampleAppMatchesItsGoldenLayout) {
    const std::string source = read_data("sample_app.html");
    // If both data files were missing, the comparison below would find two empty strings equal and
    // pass. This stops the test first.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(format_html_source(source), read_data("sample_app.expected.txt"));
}

// A second pass reads the first one's line breaks and indentation as ordinary white space, so it
// has to drop them and write the same ones again. A rule that adds spacing on top of what is
// already there fails here.
TEST(FormatHtmlSource, LayingOutTwiceChangesNothingMore) {
    const std::string once = format_html_source(read_data("sample_app.html"));
    // Text inside pre and the re-indented template keep their own spacing; everything else is stable.
    EXPECT_EQ(format_html_source(once), once);
}

// Input of only white space comes back as it was, without a final line feed, while every other
// non-empty input here gains one. Constructs cut off by the end of the input are kept as written
// and nothing is added to close them.
TEST(FormatHtmlSource, BlankAndStrayText) {
    const Case cases[] = {
        {"empty", "", ""},
        {"blanks only", " \n\t  ", " \n\t  "},
        {"less-than followed by a space or digit", "a < b and 1<2", "a < b and 1<2\n"},
        {"text runs collapse", "  one \n\n two\tthree  ", "one two three\n"},
        {"no-break spaces are kept", "a\u00a0\u00a0b", "a\u00a0\u00a0b\n"},
        {"unclosed comment", "<div>x</div><!-- open", "<div>x</div>\n<!-- open\n"},
        {"declaration and processing instruction", "<?xml version=\"1.0\"?><!DOCTYPE html>x",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE html>\nx\n"},
        {"tag without its end", "<p>a<b class=\"x", "<p>a<b class=\"x\n"},
    };
    for (const auto& c : cases) check(c);
}

// The tags count towards the length of the line: 3 characters of start tag, 114 of text and 4 of
// end tag make 121, and that is expected to break. The short paragraph stays on one line together
// with its inline child.
TEST(FormatHtmlSource, LongInlineContentMovesToItsOwnLine) {
    const std::string words(114, 'w');
    check({"long paragraph", "<p>" + words + "</p>", "<p>\n  " + words + "\n</p>\n"});
    check({"short paragraph", "<p>Hello <b>you</b> there</p>", "<p>Hello <b>you</b> there</p>\n"});
    // The rule never splits a tag: a long data address stays whole inside its img tag.
    const std::string img = "<img alt=\"pic\" src=\"data:image/png;base64," + std::string(300, 'A') + "\">";
    check({"long tag", "<div>" + img + "</div>", "<div>\n  " + img + "\n</div>\n"});
    check({"entities are kept", "<p>Fish &amp; chips &lt;3</p>", "<p>Fish &amp; chips &lt;3</p>\n"});
}

// An element closed by a sibling's start tag or by its parent's end tag gets no end tag in the
// output; only the indentation shows where it ended. In the nested row case, the single table end
// tag closes two rows and two cells at once. A stray end tag is written at the current depth and
// closes nothing.
TEST(FormatHtmlSource, ImplicitClosing) {
    const Case cases[] = {
        {"list items", "<ul><li>One<li>Two</ul>", "<ul>\n  <li>One\n  <li>Two\n</ul>\n"},
        {"cells close each other", "<tr><td>a<td>b<th>c</tr>", "<tr>\n  <td>a\n  <td>b\n  <th>c\n</tr>\n"},
        {"a row inside an open cell nests", "<table><tr><td>a<tr><td>b</table>",
         "<table>\n  <tr>\n    <td>\n      a\n      <tr>\n        <td>b\n</table>\n"},
        {"paragraphs and options", "<p>one<p>two<select><option>a<option>b</select>",
         "<p>one\n<p>\n  two\n  <select>\n    <option>a\n    <option>b\n  </select>\n"},
        {"end tags in capitals or with a space", "<DIV><p>x</P ></Div >", "<DIV>\n  <p>x</P >\n</Div >\n"},
        {"stray end tag", "</span><div>x</div>", "</span>\n<div>x</div>\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(FormatHtmlSource, DeepNestingIsFlattenedAfter200OpenElements) {
    std::string page;
    for (int i = 0; i < 205; ++i) page += "<div>";
    for (int i = 0; i < 205; ++i) page += "</div>";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::string(2 * i, ' ') + "<div>\n";
    // Start tags past the 200th are written but don't become open elements, so these five all stay
    // at the depth of 200 * 2 = 400 spaces.
    for (int i = 0; i < 5; ++i) expected += std::string(400, ' ') + "<div>\n";
    for (int i = 199; i >= 0; --i) expected += std::string(2 * i, ' ') + "</div>\n";
    // The first 200 end tags have already closed all the elements that were open, so the last five
    // are stray and land at column 0.
    for (int i = 0; i < 5; ++i) expected += "</div>\n";
    EXPECT_EQ(format_html_source(page), expected);
}

// With two spaces per level and no limit, the indentation of 50,000 unclosed tags would come to
// about 2.5 GB. Finishing with some output is enough here; exact size bounds are checked on other
// pages further down.
TEST(FormatHtmlSource, TensOfThousandsOfNestedTagsStayBounded) {
    std::string page;
    for (int i = 0; i < 50000; ++i) page += "<span>";
    const std::string out = format_html_source(page);
    EXPECT_FALSE(out.empty());
}

// A script ends at the first matching end tag, even inside a string literal, as in HTML itself.
// What follows is page text again, and the second end tag is then a stray one. The name has to end
// there too, so `</scripts>` stays part of the script.
TEST(FormatHtmlSource, RawTextElements) {
    const Case cases[] = {
        {"pre keeps its text", "<div><pre>  a\n    b  </pre></div>",
         "<div>\n  <pre>  a\n    b  </pre>\n</div>\n"},
        {"textarea keeps its text", "<textarea>  x  y </textarea>", "<textarea>  x  y </textarea>\n"},
        {"empty script and style", "<script src=\"a.js\"> </script><style></style>",
         "<script src=\"a.js\"></script>\n<style></style>\n"},
        {"self-closed script", "<script src=\"a.js\"/><p>x</p>", "<script src=\"a.js\"/>\n<p>x</p>\n"},
        {"script without its end tag", "<script>a=1", "<script>\n  a = 1\n"},
        {"end tag inside a string cuts the script", "<script>s='</script>';</script>",
         "<script>\n  s = '\n</script>\n';\n</script>\n"},
        {"end tag must end the name", "<script>a='</scripts>'</SCRIPT >",
         "<script>\n  a = '</scripts>'\n</SCRIPT >\n"},
        {"quoted > inside an attribute", "<div title=\"a>b\" data-x = 'c>d'>x</div>",
         "<div title=\"a>b\" data-x = 'c>d'>x</div>\n"},
    };
    for (const auto& c : cases) check(c);
}

// The type attribute selects how the content is laid out. The template case shows text that is
// only shifted: its common indentation of 4 becomes 2, so the line with 6 spaces gets 6 - 4 + 2 =
// 4. Blank lines at both ends and trailing spaces go, but the blank line in the middle stays.
TEST(FormatHtmlSource, ScriptsByType) {
    const Case cases[] = {
        {"no type", "<script>if(a){b();}</script>", "<script>\n  if (a) {\n    b();\n  }\n</script>\n"},
        {"module", "<script type=\"module\">x=1</script>", "<script type=\"module\">\n  x = 1\n</script>\n"},
        {"json", "<script type='application/ld+json'>{\"a\":1}</script>",
         "<script type='application/ld+json'>\n  { \"a\":1 }\n</script>\n"},
        {"shader", "<script type=x-shader/x-fragment>void main(){gl_FragColor=c;}</script>",
         "<script type=x-shader/x-fragment>\n  void main() {\n    gl_FragColor = c;\n  }\n</script>\n"},
        {"template keeps relative indentation",
         "<script type=\"text/template\">\n\n    <b>\n      x  \n\n    </b>\n\n</script>",
         "<script type=\"text/template\">\n  <b>\n    x\n\n  </b>\n</script>\n"},
        {"data-type is not type", "<script data-type=\"text/plain\">a=1</script>",
         "<script data-type=\"text/plain\">\n  a = 1\n</script>\n"},
    };
    for (const auto& c : cases) check(c);
}

// Style sheets are normalised more than markup: a last declaration gains its semicolon, a doubled
// semicolon and a stray closing brace are dropped, and an unclosed block gets its brace. A comment
// after a value belongs to the declaration, so the added semicolon comes after it.
TEST(FormatHtmlSource, StyleSheets) {
    const Case cases[] = {
        {"semicolons in strings and parentheses",
         "<style>a{content:\"x;y\";background:url(data:image/png;base64,AB==)}</style>",
         "<style>\n  a {\n    content: \"x;y\";\n    background: url(data:image/png;base64,AB==);\n  "
         "}\n</style>\n"},
        {"selectors keep their colons", "<style>a:hover , b::after{color : red;;}</style>",
         "<style>\n  a:hover , b::after {\n    color: red;\n  }\n</style>\n"},
        {"empty rule and stray brace", "<style>}a{}b{c:d}</style>",
         "<style>\n  a {}\n  b {\n    c: d;\n  }\n</style>\n"},
        {"comments", "<style>/* top */a{/* in */b:c /* tail */}</style>",
         "<style>\n  /* top */\n  a {\n    /* in */\n    b: c /* tail */;\n  }\n</style>\n"},
        {"declarations that are not name: value", "<style>@import url(x.css);--a:{b};</style>",
         "<style>\n  @import url(x.css);\n  --a: {\n    b;\n  }\n</style>\n"},
        {"unclosed block", "<style>a{b:c</style>", "<style>\n  a {\n    b: c;\n  }\n</style>\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(FormatHtmlSource, StyleBlocksNestAtMost199Deep) {
    std::string css;
    for (int i = 0; i < 300; ++i) css += "a{";
    css += "b:c";
    const std::string out = format_html_source("<style>" + css + "</style>");
    // 199 blocks open; the rest of the braces are plain text in the innermost selector.
    EXPECT_NE(out.find(std::string(2 + 199 * 2, ' ') + "a{a{"), std::string::npos);
    // The search above would also succeed at a deeper level, since 402 spaces contain 400. This
    // one rules that out and so fixes the limit from the other side.
    EXPECT_EQ(out.find(std::string(2 + 200 * 2, ' ') + "a"), std::string::npos);
}

using shapes::repeated;

// What remains of a layout when every line's leading spaces are dropped.
std::string without_indentation(std::string_view laid_out) {
    std::string out;
    std::size_t start = 0;
    while (start < laid_out.size()) {
        std::size_t end = laid_out.find('\n', start);
        if (end == std::string_view::npos) end = laid_out.size();
        std::string_view line = laid_out.substr(start, end - start);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        out.append(line);
        // Added even when the last line had no line feed, so the result can be one byte longer
        // than the dropped spaces account for.
        out += '\n';
        start = end + 1;
    }
    return out;
}

TEST(FormatHtmlSource, HostilePagesGiveOutputOfBoundedSize) {
    struct Shape {
        const char* name;
        std::string page;
    };
    // The second argument of repeated is a length in bytes: 398 bytes of `a{` are 199 blocks, the
    // deepest nesting a style sheet gets, and each declaration after them sits at full
    // indentation. In the last shape every slash could open a regular expression whose bracket
    // never closes, so searching to the end of the script from each one would take quadratic time.
    const Shape shapes[] = {
        {"elements past the nesting limit", repeated("<div>", 1 << 18)},
        {"nested braces in a script",
         "<script>" + repeated("{\n", 1 << 17) + repeated("}\n", 1 << 17) + "</script>"},
        {"nested blocks in a style sheet",
         "<style>" + repeated("a{", 398) + repeated("b:c;", 1 << 18) + "</style>"},
        {"slashes that might start regular expressions", "<script>" + repeated("(/[", 1 << 18) + "</script>"},
    };
    for (const auto& shape : shapes) {
        const std::string out = format_html_source(shape.page);
        // Line starts are at most four bytes per byte of the page and a megabyte; each line holds at least
        // one byte of the page and its line feed.
        EXPECT_LE(out.size(), shape.page.size() * 7 + (1 << 20)) << shape.name;
        // Each byte of the page may be followed by one space or line feed, hence twice the size.
        // The extra byte is the line feed that without_indentation may add at the end.
        EXPECT_LE(without_indentation(out).size(), shape.page.size() * 2 + 1) << shape.name;
    }
    // Past the budget the text goes on, only without indentation.
    const std::string deep = repeated("<div>", 1 << 18);
    const std::string out = format_html_source(deep);
    // Only the start of the output is printed on failure, as the whole is far too long for a
    // message.
    EXPECT_TRUE(out.starts_with("<div>\n  <div>\n    <div>\n")) << out.substr(0, 40);
    // The last tag has no indentation, so the budget did run out. By IndentBudget::for_input this
    // page gets about 2,097,000 bytes: the first 200 lines take 39,800 and the following ones 400
    // each, which lasts for some 5,340 of over 52,000 lines.
    EXPECT_TRUE(out.ends_with("\n<div>\n"));
    // Each tag of 5 bytes becomes a line of 6, so the expected length in bytes is the page's size
    // / 5 * 6. Equality shows that no tag was lost or cut when the indentation stopped.
    EXPECT_EQ(without_indentation(out), repeated("<div>\n", deep.size() / 5 * 6));
}

// The layouts of the benchmark's pages and of a thousand random ones, pinned by size and fingerprint as the
// line-by-line script writer made them.
TEST(FormatHtmlSource, BenchmarkShapesAndRandomPagesKeepTheirLayout) {
    // The size and fingerprint stand in for layouts of several megabytes. They depend on the page
    // makers in shapes as well as on the formatter, so a change to either can alter them.
    struct Shape {
        const char* name;
        std::string page;
        std::size_t size;
        std::uint64_t fingerprint;
    };
    const Shape shapes[] = {
        {"page", shapes::page(2 << 20), 3501480, 0x744ac1898b549cb1},
        {"slashes", shapes::hostile_page(0), 1048662, 0x9e2dbb3d49eb998e},
        {"braces on lines", shapes::hostile_page(1), 6291725, 0x9bd2dddb8f59a0ae},
        {"nested blocks", shapes::hostile_page(2), 7078145, 0xdac6e1e56efea6be},
        {"elements past the nesting limit", shapes::hostile_page(3), 6500896, 0x30866d347c7440c5},
        {"nested tags", shapes::nested_tags(100000), 6748200, 0xe8ab67c2e1c95535},
    };
    for (const auto& shape : shapes) {
        const std::string out = format_html_source(shape.page);
        EXPECT_EQ(out.size(), shape.size) << shape.name;
        EXPECT_EQ(shapes::fingerprint(out), shape.fingerprint) << shape.name;
    }
    std::uint64_t all = shapes::fingerprint("");
    std::size_t size = 0;
    for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
        const std::string out = format_html_source(shapes::random_page(seed, 100));
        size += out.size();
        // Feeds the running value back in, so one number covers all the pages in seed order. The
        // bar marks the end of each page, so that text moving from one layout to the next also
        // changes the result.
        all = shapes::fingerprint("|", shapes::fingerprint(out, all));
    }
    EXPECT_EQ(size, 5267160u);
    EXPECT_EQ(all, 0x5a488cde7c51349e);
}

// Names are compared without regard to case but written as they came: `<p>` closes `<P>`, and
// `</Div>` closes `<DIV>`. The end of a raw text element is found the same way, also with a space
// before the bracket.
TEST(FormatHtmlSource, TagNamesInAnyCase) {
    const Case cases[] = {
        {"implicit closing and end tags", "<DIV><P>one<p>two</Div><UL><LI>a<li>b</ul>",
         "<DIV>\n  <P>one\n  <p>two\n</Div>\n<UL>\n  <LI>a\n  <li>b\n</ul>\n"},
        {"raw text elements", "<PRE> x\n  y</pre><Script>if(a){b();}</SCRIPT><TEXTAREA>t</textarea >x",
         "<PRE> x\n  y</pre>\n<Script>\n  if (a) {\n    b();\n  }\n</SCRIPT>\n<TEXTAREA>t</textarea >\nx\n"},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace brelin::pretty
