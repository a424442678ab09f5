/*
 * Turns small documents built in memory into plain text and checks either the exact text or the
 * kind of failure. The file name's ending and the bytes together decide how a document is read:
 * office files are zips of XML parts, PDFs go to a separate helper program, and other files are
 * decoded as text or refused. The settings of that helper are shared by the whole process, so a
 * test that swaps them has to put the real ones back before the next PDF is read. The last two
 * tests run shell scripts in the helper's place to see what its caller tolerates and what it
 * passes on.
 */
#include "core/documents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/pdf_text.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::make_docx;
using testing::make_pdf;
using testing::make_zip;

// One row of the table. The expected side holds either the text or the failure, so both kinds of
// outcome go through one loop.
struct Case {
    const char* what;
    std::string name;
    std::string data;
    std::expected<std::string, DocumentFailure> expected;
};

// Wraps body in the least XML that reads as an OpenDocument text. The namespace names "o" and "t"
// are not the real ones, so these rows pass only while the reader does not insist on those.
std::string odt(const std::string& body) {
    return make_zip(
        {{"content.xml",
          R"(<?xml version="1.0"?><office:document-content xmlns:office="o" xmlns:text="t"><office:body>)"
          R"(<office:text>)" +
              body + "</office:text></office:body></office:document-content>"}});
}

// One shape with one paragraph. It serves for notes pages too. The text goes in without escaping,
// so callers must keep "&" and "<" out of it.
std::string slide(const std::string& text) {
    return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>)" + text +
           "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// Each pair is an Id and its Target. A target is relative to the folder of the part that owns the
// relationships, which is why slides use "slides/..." and notes use "../notesSlides/...".
std::string rels(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string xml = R"(<Relationships xmlns="r">)";
    for (auto& [id, target] : pairs) xml += "<Relationship Id=\"" + id + "\" Target=\"" + target + "\"/>";
    return xml + "</Relationships>";
}

// The order of showing differs from the order of the files. The list names rId7, rId2 and rId9:
// rId7 leads to slide3.xml, so that comes first, and rId2 leads to slide1.xml, which has notes.
// rId9 has no relationship, and the expected text shows it skipped without using up a slide
// number.
std::string presentation_in_order() {
    return make_zip({
        {"ppt/presentation.xml", R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>)"
                                 R"(<p:sldId id="256" r:id="rId7"/><p:sldId id="257" r:id="rId2"/>)"
                                 R"(<p:sldId id="258" r:id="rId9"/></p:sldIdLst></p:presentation>)"},
        {"ppt/_rels/presentation.xml.rels",
         rels({{"rId2", "slides/slide1.xml"}, {"rId7", "slides/slide3.xml"}})},
        {"ppt/slides/slide1.xml", slide("first file")},
        {"ppt/slides/slide3.xml", slide("shown first")},
        {"ppt/slides/_rels/slide1.xml.rels", rels({{"rId1", "../notesSlides/notesSlide1.xml"}})},
        {"ppt/notesSlides/notesSlide1.xml", slide("say hello")},
    });
}

// In the Word rows a w:tab inside w:tabs only sets a tab stop and gives no character, while one in
// a run gives a tab. Cells are parted by tabs and rows by line ends, and two paragraphs in one
// cell are joined with a space, as in "c e". Several empty paragraphs shrink to a single blank
// line.
TEST(DocumentText, TableOfKinds) {
    // The lengths are given because the strings hold zero bytes: without them the constructor
    // would stop at the first zero and lose the rest.
    const std::string bom16 = std::string("\xFF\xFE", 2) + std::string("h\0i\0", 4);
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\rIHDR", 8);
    // Some rows pin down limits. A run of 500 spaces is cut to 100, so a tiny file cannot ask for
    // huge output. Without a presentation part slides sort by number, 2 before 10, and are then
    // numbered by position, so slide10.xml shows as Slide 3. A DOCTYPE is refused outright, which
    // keeps nested entities from being expanded. One control byte among 51 is already too many for
    // text. Plain text comes back untouched, blank lines and outer spaces included.
    std::vector<Case> cases = {
        {"tab and break in a paragraph", "report.DOCX",
         make_docx("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/>"
                   "<w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>"),
         "a\tb\nc"},
        {"table rows and cells", "t.docx",
         make_docx(
             "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r>"
             "</w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p><w:p><w:r><w:t>e</w:t></w:r>"
             "</w:p></w:tc><w:tc><w:p><w:r><w:t>d</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"),
         "a\tb\nc e\td"},
        {"blank lines between paragraphs", "p.docx",
         make_docx("<w:p><w:r><w:t>one  </w:t></w:r></w:p><w:p/><w:p/><w:p><w:r><w:t>two</w:t></w:r></w:p>"),
         "one\n\ntwo"},
        {"spaces of OpenDocument", "n.odt",
         odt("<text:p>a<text:s text:c=\"3\"/>b<text:s/>c<text:s text:c=\"500\"/>d</text:p>"),
         "a   b c" + std::string(100, ' ') + "d"},
        {"tracked changes and comments left out", "n.ODT",
         odt("<text:tracked-changes><text:p>old</text:p></"
             "text:tracked-changes><text:p>kept<office:annotation>"
             "<text:p>note</text:p></office:annotation></text:p>"),
         "kept"},
        {"slides in presentation order with notes", "deck.pptx", presentation_in_order(),
         "--- Slide 1 ---\nshown first\n\n--- Slide 2 ---\nfirst file\n\nNotes:\nsay hello"},
        {"slides by file number without a presentation", "deck.pptx",
         make_zip({{"ppt/slides/slide10.xml", slide("ten")},
                   {"ppt/slides/slide2.xml", slide("two")},
                   {"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\"/>"}}),
         "--- Slide 1 ---\n\n--- Slide 2 ---\ntwo\n\n--- Slide 3 ---\nten"},
        {"a docx that is no zip", "report.docx", "plain words", std::unexpected(DocumentFailure::unreadable)},
        {"a docx without its part", "report.docx", make_zip({{"other.xml", "<a/>"}}),
         std::unexpected(DocumentFailure::unreadable)},
        {"malformed XML", "m.docx", make_zip({{"word/document.xml", "<w:document><w:body></w:document>"}}),
         std::unexpected(DocumentFailure::unreadable)},
        {"a DOCTYPE", "d.docx",
         make_zip(
             {{"word/document.xml",
               "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
               "<w:document "
               "xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>"}}),
         std::unexpected(DocumentFailure::unreadable)},
        {"a part that is not UTF-8", "u.docx", make_zip({{"word/document.xml", "<a>\xff</a>"}}),
         std::unexpected(DocumentFailure::unreadable)},
        {"a document without text", "e.docx", make_docx("<w:p/>"), std::unexpected(DocumentFailure::empty)},
        {"UTF-16 with a byte-order mark", "a.txt", bom16, "hi"},
        {"ISO 8859-1", "a.txt", "caf\xE9", "caf\xC3\xA9"},
        {"UTF-8 cut off at the end after other UTF-8", "a.txt", "\xC3\xA9t\xC3", "\xC3\xA9t\xEF\xBF\xBD"},
        {"text returned exactly", "notes", "  a\n\n\nb  ", "  a\n\n\nb  "},
        {"RTF is its markup", "a.rtf", "{\\rtf1 hi}", "{\\rtf1 hi}"},
        {"a PNG is not text", "p.png", png, std::unexpected(DocumentFailure::not_text)},
        {"an old Word file", "report.doc", std::string("\xD0\xCF\x11\xE0\0\0", 6),
         std::unexpected(DocumentFailure::not_text)},
        {"too many control bytes", "c.txt", std::string(50, 'a') + "\x01",
         std::unexpected(DocumentFailure::not_text)},
        {"an empty file", "e.txt", "", std::unexpected(DocumentFailure::empty)},
        {"only white space", "w.md", "  \n \n", std::unexpected(DocumentFailure::empty)},
    };
    // Uses EXPECT throughout, so one failing row does not hide the rows after it.
    for (const Case& c : cases) {
        auto got = extract_document_text(c.name, c.data);
        // When the two sides disagree this line alone reports it. The branches below run only when
        // both hold text or both hold a failure, so neither reads a value that is not there.
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.what;
        } else if (!got && !c.expected) {
            EXPECT_EQ(got.error(), c.expected.error()) << c.what;
        }
    }
}

TEST(DocumentText, SizeBoundComesFirst) {
    // Exactly the limit is still accepted; the byte added below is the first one too many.
    std::string data(kMaxDocumentBytes, 'a');
    EXPECT_TRUE(extract_document_text("big.txt", data).has_value());
    data.push_back('a');
    // The name now ends in .docx, but the bytes are no zip. If the file were opened before its
    // size was checked, the answer would be unreadable instead of too_large.
    EXPECT_EQ(extract_document_text("big.docx", data).error(), DocumentFailure::too_large);
    EXPECT_EQ(document_failure_code(DocumentFailure::too_large), "too_large");
}

TEST(DocumentText, BombPartIsUnreadable) {
    // 256 MiB and one byte of zeros compress to a few hundred KB.
    const std::string zeros(kMaxDocumentPartBytes + 1, '\0');
    // The part is one byte over the bound for unpacked data. That gives unreadable, while
    // too_large stands for the size of the file itself.
    const std::string bomb = make_zip({{"word/document.xml", zeros}});
    // Makes sure that the packed file stays under 2 MiB, so the case really is a small file that
    // grows when unpacked.
    EXPECT_LT(bomb.size(), 2u << 20);
    EXPECT_EQ(extract_document_text("bomb.docx", bomb).error(), DocumentFailure::unreadable);
}

TEST(DocumentText, PdfThroughTheHelper) {
    // Pages are joined by a blank line.
    EXPECT_EQ(extract_document_text("a.pdf", make_pdf({"Hello PDF", "Second page"})).value(),
              "Hello PDF\n\nSecond page");
    // A scan holds pictures only: no text.
    EXPECT_EQ(extract_document_text("scan.PDF", make_pdf({""})).error(), DocumentFailure::empty);
    // The bytes begin like a PDF, so this reaches the helper's handling of a broken document and
    // not a check of the first bytes.
    EXPECT_EQ(extract_document_text("bad.pdf", "%PDF-1.4 not really").error(), DocumentFailure::unreadable);
}

// Writes a shell script that can be run in place of the PDF helper. It does not delete the file,
// which lives in dir, so dir has to outlast each use of path().
class StandIn {
  public:
    StandIn(const testing::TempDir& dir, const std::string& name, const std::string& script) {
        path_ = dir.path() / name;
        // The unnamed stream closes at the end of this statement. That matters, since Linux
        // refuses to run a file that is still open for writing.
        std::ofstream(path_) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path_.c_str(), 0755);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST(DocumentText, HelperThatCrashesHangsOrOverrunsIsUnreadableAndTheNextCallWorks) {
    testing::TempDir dir;
    // A copy of the real settings, used both as the base for each bad helper and to restore the
    // shared ones.
    const PdfTextHelper real = pdf_text_helper();
    const std::string pdf = make_pdf({"After"});
    struct Bad {
        const char* what;
        std::string script;
    };
    // Each script breaks one rule: it dies from a signal, sleeps for 30 seconds, builds a string
    // of 1 GiB, exits with 3 after printing some text, or prints without end. With exec the
    // command takes over the shell's own process, so ending that process ends the command. The
    // text printed before exit status 3 must be thrown away, not returned as a short document.
    const std::vector<Bad> bad = {
        {"crash", "kill -SEGV $$"},
        {"hang", "exec sleep 30"},
        {"memory", "head -c 1 >/dev/null; exec perl -e '$x = \"a\" x (1024 * 1024 * 1024); print length $x'"},
        {"exit status", "cat >/dev/null; echo partial; exit 3"},
        {"too much text", "cat >/dev/null; exec yes"},
    };
    for (const Bad& b : bad) {
        StandIn stand_in(dir, b.what, b.script);
        // Starts from the real settings, so the fields not changed below keep the values used in
        // earnest.
        PdfTextHelper helper = real;
        helper.program = stand_in.path();
        helper.wall_time = std::chrono::milliseconds(1500);
        // 256 MiB, a quarter of what the memory script asks for.
        helper.memory_bytes = 256ull << 20;
        // 1 MiB, which the endless output of yes passes quickly.
        helper.max_text_bytes = 1 << 20;
        set_pdf_text_helper(helper);
        const auto start = std::chrono::steady_clock::now();
        // Has to stay an EXPECT: an early return here would leave the bad helper in place for
        // later tests.
        EXPECT_EQ(extract_document_text("x.pdf", pdf).error(), DocumentFailure::unreadable) << b.what;
        // Ten seconds is far above the 1.5 second limit, which leaves room for a slow machine, and
        // far below the 30 seconds of the hanging script.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << b.what;
        set_pdf_text_helper(real);
        // Reads a good PDF after every failure, to show that the failed run left nothing behind
        // that blocks the next one.
        EXPECT_EQ(extract_document_text("x.pdf", pdf).value(), "After") << b.what;
    }
}

TEST(DocumentText, TheHelperStartsCleanAndWithoutOurEnvironment) {
    // What this process may hold when it reads a PDF: a descriptor without close-on-exec, SIGPIPE ignored,
    // a signal blocked on this thread, a secret in its environment. The helper reads untrusted bytes and
    // gets none of it.
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("MOXALT_VAULT_KEY", "vault-secret-value");
    const std::filesystem::path stray_path = dir.path() / "stray-descriptor-file";
    std::ofstream(stray_path) << "x";
    const int stray = ::open(stray_path.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    // Catches a failed open, and also a descriptor of 0 to 2: those are the helper's standard
    // streams, so a stray file there would not show up as an extra one.
    ASSERT_GE(stray, 3);
    struct sigaction ignore {
    }, pipe_before{};
    ignore.sa_handler = SIG_IGN;
    // A program started with exec inherits ignored signals and the blocked mask, so the caller has
    // to reset both for the helper. The old state is kept to be put back below.
    sigaction(SIGPIPE, &ignore, &pipe_before);
    sigset_t blocked, mask_before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);

    // The script first drains the PDF from its input, then prints its open descriptors, its signal
    // state and its environment as if they were the document's text. It relies on /proc and so on
    // Linux.
    StandIn stand_in(
        dir, "report",
        "cat >/dev/null; LC_ALL=C ls -l /proc/self/fd/; grep -E '^Sig(Blk|Ign)' /proc/self/status;"
        " env");
    PdfTextHelper helper = pdf_text_helper();
    helper.program = stand_in.path();
    // Passes the helper directly, so the shared settings stay untouched and need no restoring.
    const auto report = extract_pdf_text(make_pdf({"x"}), helper);

    // Signals and descriptor are put back before the first check that can leave the test, so a
    // failure here does not disturb the tests that follow.
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGPIPE, &pipe_before, nullptr);
    ::close(stray);
    ASSERT_TRUE(report.has_value()) << report.error();
    // The listing shows the target of each descriptor, so an inherited file would appear under its
    // name.
    EXPECT_EQ(report->find("stray-descriptor-file"), std::string::npos) << *report;
    int listed = 0;
    // Each descriptor is listed as a link with one arrow, so counting arrows counts descriptors.
    // Unlike the name check above, this also catches one that the test did not open itself.
    for (std::size_t at = report->find(" -> "); at != std::string::npos; at = report->find(" -> ", at + 1))
        ++listed;
    EXPECT_EQ(listed, 4) << "0 to 2 and ls's own folder\n" << *report;
    // The masks are printed in hex with one bit for each signal. On common Linux systems SIGUSR2
    // is 12 and SIGPIPE is 13, so an inherited block would end in 0800 and an inherited ignore in
    // 1000.
    EXPECT_NE(report->find("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), std::string::npos)
        << *report;
    EXPECT_EQ(report->find("vault-secret-value"), std::string::npos) << *report;
}

}  // namespace
}  // namespace brelin
