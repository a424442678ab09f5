/*
 * Checks a text form that puts a JSON header, wrapped in an HTML comment, in front of a page.
 * Tests write with app_file_text and read back with parse_app_file, or with read_app_file from
 * disk, so a change to one side shows as a broken round trip, while literal strings fix the exact
 * bytes. File name stems, the link page and HTML escaping are checked alongside. The ReadAppFile
 * tests alone touch the disk, through a temporary directory held by their fixture.
 */
#include "core/appfile.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/html_escape.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

TEST(AppFile, WritesTheHeaderLineThenThePage) {
    EXPECT_EQ(app_file_text(Meta{"Timer", "a timer", "2026-03-05"}, "<p>x</p>"),
              "<!-- moxalt-app {\"title\":\"Timer\",\"prompt\":\"a timer\",\"saved\":\"2026-03-05\"} "
              "-->\n<p>x</p>");
    // An empty saved date is left out; reading it back gives an empty one.
    const std::string text = app_file_text(Meta{"T", "", ""}, "<p>x</p>");
    EXPECT_EQ(text, "<!-- moxalt-app {\"title\":\"T\",\"prompt\":\"\"} -->\n<p>x</p>");
    EXPECT_EQ(parse_app_file(text).meta, (Meta{"T", "", ""}));
}

TEST(AppFile, DoubleHyphensNeverReachTheHeader) {
    // The title holds the characters that end an HTML comment; written raw, they would close the
    // header early and spill its rest into the page.
    const Meta meta{"a--b --> c---d", "x <!-- y -->", "2026-01-02"};
    const std::string text = app_file_text(meta, "<p>page</p>");
    const std::string header = text.substr(0, text.find('\n'));
    // The search starts behind the prefix because the comment opener holds a double hyphen itself.
    // The closing mark is three characters long, so a first hit at size() - 3 is that mark.
    EXPECT_EQ(header.find("--", kAppFilePrefix.size()), header.size() - 3);  // only the comment's own end
    const ParsedAppFile back = parse_app_file(text);
    // The hyphens must come back, so the writer has to encode them, not strip them.
    EXPECT_EQ(back.meta, meta);
    EXPECT_EQ(back.page, "<p>page</p>");
}

TEST(AppFile, EscapesControlCharactersAndKeepsOtherTextAsUtf8) {
    // The bytes C3 BC pass unchanged. Quote, backslash, line feed and tab get JSON's short
    // escapes; byte 01 has none and takes the numeric form.
    const std::string text = app_file_text(Meta{"B\xC3\xBCro \"q\"\\", "a\nb\tc\x01", ""}, "p");
    EXPECT_EQ(text.substr(0, text.find(" -->")),
              "<!-- moxalt-app {\"title\":\"B\xC3\xBCro \\\"q\\\"\\\\\",\"prompt\":\"a\\nb\\tc\\u0001\"}");
}

TEST(AppFile, WritingDropsAnOlderHeaderAndLeadingLineBreaksOnly) {
    const std::string old = app_file_text(Meta{"Old", "old", ""}, "<p>keep</p>");
    // The old header is found even behind blanks and a line break, so saving a page again does not
    // stack headers.
    const std::string text = app_file_text(Meta{"New", "new", ""}, "  \n" + old);
    EXPECT_EQ(text, "<!-- moxalt-app {\"title\":\"New\",\"prompt\":\"new\"} -->\n<p>keep</p>");
    EXPECT_EQ(parse_app_file(app_file_text(Meta{"T", "", ""}, "\r\n\n<p>a</p>")).page, "<p>a</p>");
    // Blanks with no line break after them belong to the page and stay.
    EXPECT_EQ(parse_app_file(app_file_text(Meta{"T", "", ""}, " \t<p>a</p>")).page, " \t<p>a</p>");
    // A page that only looks like a header (no end) is written as it is.
    EXPECT_EQ(app_file_text(Meta{"T", "", ""}, "<!-- moxalt-app x"),
              "<!-- moxalt-app {\"title\":\"T\",\"prompt\":\"\"} -->\n<!-- moxalt-app x");
}

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<Meta> meta;
    // A header with a proper start and end is cut from the page even if its JSON is refused and
    // meta stays empty. Where the prefix or the end does not match, the text stays in the page.
    std::string page;
};

TEST(AppFile, ReadsHeadersAndPages) {
    const std::string header = "<!-- moxalt-app {\"title\":\"T\",\"prompt\":\"p\"} -->";
    const std::vector<ParseCase> cases = {
        {"two BOMs and blank lines first", "\xEF\xBB\xBF\xEF\xBB\xBF\n\n  " + header + "\n<p>x</p>",
         Meta{"T", "p", ""}, "<p>x</p>"},
        {"CR LF pairs after the header", header + "\r\n\r\n<p>x</p>  ", Meta{"T", "p", ""}, "<p>x</p>  "},
        {"no title", "<!-- moxalt-app {\"prompt\":\"p\"} -->\n<p>x</p>", std::nullopt, "<p>x</p>"},
        {"a number for title", "<!-- moxalt-app {\"title\":5} -->\n<p>x</p>", std::nullopt, "<p>x</p>"},
        {"not an object", "<!-- moxalt-app [\"T\"] -->\n<p>x</p>", std::nullopt, "<p>x</p>"},
        {"a member twice", "<!-- moxalt-app {\"title\":\"a\",\"title\":\"b\"} -->\n<p>x</p>", std::nullopt,
         "<p>x</p>"},
        {"trailing characters", "<!-- moxalt-app {\"title\":\"a\"} x -->\n<p>x</p>", std::nullopt,
         "<p>x</p>"},
        {"a number for prompt", "<!-- moxalt-app {\"title\":\"a\",\"prompt\":1} -->\np", std::nullopt, "p"},
        {"an extra member, white space around",
         "<!-- moxalt-app  {\"v\":2,\"saved\":\"2026-01-01\",\"title\":\"a\"}  -->\np",
         Meta{"a", "", "2026-01-01"}, "p"},
        {"no trailing space in the prefix", "<!-- moxalt-app{\"title\":\"a\"} -->\np", std::nullopt,
         "<!-- moxalt-app{\"title\":\"a\"} -->\np"},
        {"other letter case", "<!-- MOXALT-APP {\"title\":\"a\"} -->\np", std::nullopt,
         "<!-- MOXALT-APP {\"title\":\"a\"} -->\np"},
        {"no end of the comment", "<!-- moxalt-app {\"title\":\"a\"}\n<p>x</p>\n", std::nullopt,
         "<!-- moxalt-app {\"title\":\"a\"}\n<p>x</p>\n"},
        {"plain page", "\n <html>x</html>\n", std::nullopt, "<html>x</html>\n"},
    };
    for (const ParseCase& c : cases) {
        const ParsedAppFile parsed = parse_app_file(c.text);
        EXPECT_EQ(parsed.meta, c.meta) << c.name;
        EXPECT_EQ(parsed.page, c.page) << c.name;
    }
}

TEST(AppFile, FileNameStems) {
    // Each row is text, fallback, expected stem. The cut comes at 60 characters and trimming
    // follows it: 59 letters plus " bcd" are cut just after the space, which then goes, leaving
    // 59. The fallback steps in when no usable character is left, as for "***".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"  B\xC3\xBCro: Q1/Q2  ", "Layout", "B\xC3\xBCro Q1 Q2"},
        {"***", "Layout", "Layout"},
        {"", "Brelin app", "Brelin app"},
        {std::string(70, 'a'), "x", std::string(60, 'a')},
        {std::string(59, 'a') + " bcd", "x", std::string(59, 'a')},
        {"tab\there\nnew-line_x", "x", "tab here new-line_x"},
        {"\xD9\xA3 \xE2\x85\xA0 \xC2\xBD \xE2\x82\xAC", "x",
         "\xD9\xA3 \xE2\x85\xA0 \xC2\xBD"},  // Nd, Nl, No; € goes
        {"a\xC2\xA0"
         "b",
         "x", "a b"},  // other kinds of space
    };
    for (const auto& [text, fallback, stem] : cases) EXPECT_EQ(file_name_stem(text, fallback), stem) << text;
    EXPECT_EQ(app_html_file_name(""), "Brelin app.html");
    EXPECT_EQ(app_html_file_name("My: timer!"), "My timer.html");
}

TEST(AppFile, LinkPageEscapesTitleAndAddress) {
    EXPECT_EQ(
        link_page_html("a<b & \"c\"", "https://x.test/?a=1&b=2"),
        "<!doctype html>\n<html><head><title>a&lt;b &amp; &quot;c&quot;</title></head><body><div "
        "style=\"text-align:center;display:flex;flex-direction:column;gap:12px;align-items:center\"><div "
        "style=\"font-size:24px;font-weight:600\">a&lt;b &amp; &quot;c&quot;</div><a "
        "href=\"https://x.test/?a=1&amp;b=2\" style=\"color:var(--vq-accent);word-break:break-all\">"
        "https://x.test/?a=1&amp;b=2</a></div></body></html>\n");
}

TEST(HtmlEscape, EscapesTheFourCharactersAmpersandFirst) {
    // The ampersand has to go first: done last, it would escape the ampersands of the entities
    // just written. The apostrophe passes unchanged.
    EXPECT_EQ(escape_html("&lt; <a href=\"x\">'</a>"), "&amp;lt; &lt;a href=&quot;x&quot;&gt;'&lt;/a&gt;");
    EXPECT_EQ(escape_html(""), "");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

class ReadAppFile : public ::testing::Test {
  protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = dir.path() / name;
        // Binary mode keeps line breaks and odd bytes as given. The temporary stream closes at the
        // end of this statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    testing::TempDir dir;
};

TEST_F(ReadAppFile, ReadsHeaderPageAndStem) {
    auto read =
        read_app_file(write("My app.v2.html", app_file_text(Meta{"T", "p", "2026-01-01"}, "<p>x</p>")));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->meta, (Meta{"T", "p", "2026-01-01"}));
    EXPECT_EQ(read->page, "<p>x</p>");
    EXPECT_EQ(read->stem, "My app.v2");
    auto plain = read_app_file(write("plain.htm", "<title>x</title>\xFF ok"));
    ASSERT_TRUE(plain);
    // Without a header this gives a default Meta, where parse_app_file gives none. The byte FF
    // cannot occur in UTF-8 and is read as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(plain->meta, Meta{});
    EXPECT_EQ(plain->page, "<title>x</title>\xEF\xBF\xBD ok");
}

TEST_F(ReadAppFile, RefusesWhatItCannotUse) {
    EXPECT_EQ(read_app_file(dir.path() / "missing.html").error(), "No such file or directory");
    EXPECT_EQ(read_app_file(write("blank.html", " \n\t ")).error(), "That file is empty.");
    // A header alone does not count as content: the page behind it is empty once its line break is
    // dropped.
    EXPECT_EQ(read_app_file(write("header.html", app_file_text(Meta{"T", "", ""}, "\n"))).error(),
              "That file is empty.");
    EXPECT_EQ(read_app_file(dir.path()).error(), "Could not read the file: not a regular file");
}

TEST_F(ReadAppFile, TheSizeLimitIsTwentyMebibytes) {
    // The tag takes 3 bytes, so the page is exactly at the limit of 20 * 1024 * 1024 = 20971520
    // bytes; one more byte gives the size in the message below.
    std::string page = "<p>" + std::string(kMaxAppFileBytes - 3, 'x');
    EXPECT_TRUE(read_app_file(write("limit.html", page)));
    page.push_back('x');
    EXPECT_EQ(read_app_file(write("over.html", page)).error(), "That file is too large (20971521 bytes).");
}

}  // namespace
}  // namespace brelin
