// Printing pages to PDF files and photographing them in the hidden window, in a real WebKitGTK under the
// test display; the PDFs are read back with poppler.
//
// ctest runs each test in a process of its own.
#include "app/platform/pdf_export.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "app/platform/tests/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {

// Declared outside the unnamed namespace below: inside it the name would get internal linkage and
// no longer refer to the table defined in another source file.
const AssetTable& platform_test_pages();

namespace {

namespace fs = std::filesystem;

// Answers each call at once with JSON null, whatever was asked; the pages printed here need
// nothing from the program.
void no_calls(IpcRequest, IpcReply reply) {
    reply(std::string("null"));
}

// The width and height are those of the first page, in PDF points; the text is that of every page
// joined in order.
struct PdfFacts {
    double width = 0, height = 0;
    std::string text;
};

// Gives none for a file that does not load or has no pages. The page count is checked before page
// 0 is created, so the size always comes from a real page.
std::optional<PdfFacts> read_pdf(const fs::path& path) {
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
    if (!document || document->pages() < 1) return std::nullopt;
    PdfFacts facts;
    std::unique_ptr<poppler::page> page(document->create_page(0));
    facts.width = page->page_rect().width();
    facts.height = page->page_rect().height();
    for (int i = 0; i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> each(document->create_page(i));
        // The UTF-8 bytes come as an array without a closing NUL, so they are appended by range
        // and not as a C string.
        auto bytes = each->text().to_utf8();
        facts.text.append(bytes.begin(), bytes.end());
    }
    return facts;
}

// Gives each test its own folder and web views, and turns the callback-based exports into plain
// calls by running the main loop until they report. The temporary folder lies inside the test's
// folder, so a test can check what an export leaves behind by counting entries.
class PdfExport : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        // The temporary pages go into the test's folder, where the test can see them come and go.
        env.set("TMPDIR", (dir.path() / "tmp").string());
        // This folder is itself one entry of the test's folder: the tests that count entries
        // expect 2 after a finished PDF and 1 after a failed one.
        fs::create_directories(dir.path() / "tmp");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // Static, so the store outlives the fixture's `views` member.
        static AssetStore store(platform_test_pages());
        auto made = WebViews::make(store, no_calls);
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
    }

    std::expected<void, std::string> print(PdfRequest request, RenderTimings timings = {}) {
        // Two layers: the outer optional tells whether the callback has run, the inner value
        // whether the export succeeded.
        std::optional<std::expected<void, std::string>> outcome;
        start_pdf_export(
            *views, std::move(request),
            [&outcome](std::expected<void, std::string> result) { outcome = std::move(result); }, timings);
        EXPECT_TRUE(run_until([&] { return outcome.has_value(); }, std::chrono::seconds(90)));
        // When the wait ends without a report, the caller still gets an error to handle, beside
        // the failure already recorded above.
        return outcome.value_or(std::unexpected(std::string("no outcome")));
    }

    // Waits as `print` does; on success the string holds the bytes of a PNG.
    std::expected<std::string, std::string> picture(PictureRequest request) {
        std::optional<std::expected<std::string, std::string>> outcome;
        start_picture(*views, std::move(request),
                      [&outcome](std::expected<std::string, std::string> result) { outcome = std::move(result); });
        EXPECT_TRUE(run_until([&] { return outcome.has_value(); }, std::chrono::seconds(90)));
        return outcome.value_or(std::unexpected(std::string("no outcome")));
    }

    // Each comparison adds 0 or 1, so other files in the temporary folder do not count.
    std::size_t temporary_pages() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir.path() / "tmp"))
            count += entry.path().filename().string().starts_with("brelin-pdf-");
        return count;
    }

    // A missing or shorter file leaves NUL characters in the five places, so it cannot match
    // "%PDF-".
    static std::string head_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::string head(5, '\0');
        in.read(head.data(), 5);
        return head;
    }

    // Members are destroyed in reverse order: the views go first, then the environment, and the
    // folder last.
    testing::TempDir dir;
    testing::ScopedEnv env;
    std::unique_ptr<WebViews> views;
};

TEST_F(PdfExport, APageBecomesAPdfFileAndTheWindowAndPageGo) {
    PdfRequest request;
    request.source =
        "<!doctype html><title>Quiz</title><h1 style='background:#fc0'>Quiz</h1><p>Question 1</p>";
    request.title = "Quiz";
    request.output = dir.path() / "Quiz.pdf";
    // With a file already in place, the signature check below also shows that the export replaces
    // it: the old text would give "an ol".
    std::ofstream(request.output) << "an older file";
    auto printed = print(request);
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(head_of(request.output), "%PDF-");
    EXPECT_EQ(views->window(kPdfWindowLabel), nullptr);
    EXPECT_EQ(temporary_pages(), 0u);
    // Only the PDF (and the temporary folder) are left: the file printed to took its place, readable by this
    // user only.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
    struct stat info {};
    ASSERT_EQ(::stat(request.output.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto facts = read_pdf(request.output);
    ASSERT_TRUE(facts);
    EXPECT_NE(facts->text.find("Question 1"), std::string::npos) << facts->text;
}

TEST_F(PdfExport, LandscapeIsWiderThanHighAndPortraitHigherThanWide) {
    for (bool landscape : {true, false}) {
        PdfRequest request;
        request.source = "<p>Orientation</p>";
        request.output = dir.path() / (landscape ? "wide.pdf" : "tall.pdf");
        request.landscape = landscape;
        auto printed = print(request);
        ASSERT_TRUE(printed) << printed.error();
        auto facts = read_pdf(request.output);
        ASSERT_TRUE(facts);
        if (landscape) {
            EXPECT_GT(facts->width, facts->height);
        } else {
            EXPECT_GT(facts->height, facts->width);
        }
        EXPECT_NE(facts->text.find("Orientation"), std::string::npos);
    }
}

TEST_F(PdfExport, APageThatReloadsItselfIsPrintedOnce) {
    PdfRequest request;
    request.source = "<meta http-equiv='refresh' content='0.2'><p>Again and again</p>";
    request.output = dir.path() / "again.pdf";
    // Starts the export directly and not through `print`, because the callback and its counter
    // must stay alive after the first report to notice a second.
    int reports = 0;
    std::optional<std::expected<void, std::string>> outcome;
    start_pdf_export(*views, request, [&](std::expected<void, std::string> result) {
        ++reports;
        outcome = std::move(result);
    });
    ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
    ASSERT_TRUE(*outcome) << outcome->error();
    // Time for a second print, had there been one.
    run_until([] { return false; }, std::chrono::seconds(2));
    // The two seconds above cover about ten refresh periods of 0.2 seconds.
    EXPECT_EQ(reports, 1);
    auto facts = read_pdf(request.output);
    ASSERT_TRUE(facts);
    EXPECT_NE(facts->text.find("Again and again"), std::string::npos);
}

// Tries two ways to the file: the page's own refresh and a frame inside it.
TEST_F(PdfExport, APageThatRefreshesToAFileOfTheComputerPrintsItself) {
    const fs::path secret = dir.path() / "secret.txt";
    std::ofstream(secret) << "the secret words";
    PdfRequest request;
    request.source = "<meta http-equiv='refresh' content='0;url=file://" + secret.string() +
                     "'><p>Only the page</p><iframe src='file://" + secret.string() + "'></iframe>";
    request.output = dir.path() / "page.pdf";
    auto printed = print(request);
    ASSERT_TRUE(printed) << printed.error();
    auto facts = read_pdf(request.output);
    ASSERT_TRUE(facts);
    EXPECT_NE(facts->text.find("Only the page"), std::string::npos) << facts->text;
    // The visible text of the page never has this word, while the file's content does, so finding
    // it would mean the file was drawn.
    EXPECT_EQ(facts->text.find("secret"), std::string::npos) << facts->text;
}

TEST_F(PdfExport, AServerThatNeverAnswersRunsOutOfTimeAndLeavesNothing) {
    httplib::Server server;
    // Atomic because the test's thread sets it while the server's handlers read it on theirs.
    std::atomic<bool> stop{false};
    server.Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        response.set_content("late", "text/plain");
    });
    server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
    // Binding before the thread starts makes the port known here; listening blocks, so it gets its
    // own thread while this one runs the main loop.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string slow = "http://127.0.0.1:" + std::to_string(port) + "/slow";

    // Two loads that cannot finish: first a page that arrives but waits for its image, then an
    // address that itself gives no answer.
    PdfRequest page;
    page.source = "<p>Waiting</p><img src='" + slow + "'>";
    page.output = dir.path() / "page.pdf";
    RenderTimings quick{std::chrono::milliseconds(100), std::chrono::milliseconds(1500)};
    auto printed = print(page, quick);
    PdfRequest address;
    address.kind = PdfRequest::Source::address;
    address.source = slow;
    address.output = dir.path() / "address.pdf";
    auto from_address = print(address, quick);
    // The flag comes first, or the handlers would loop on and the server could not finish. All
    // this happens before the assertions, since a failed one returns at once and destroying a
    // thread not yet joined ends the process.
    stop = true;
    server.stop();
    serving.join();

    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), std::string(kPdfTooLong));
    ASSERT_FALSE(from_address);
    EXPECT_EQ(from_address.error(), std::string(kPdfTooLong));
    EXPECT_EQ(views->window(kPdfWindowLabel), nullptr);
    EXPECT_EQ(temporary_pages(), 0u);
    EXPECT_FALSE(fs::exists(page.output));
    // The one entry is the temporary folder: neither output nor a partly written file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST_F(PdfExport, AFolderThatIsNotThereWritesNothing) {
    PdfRequest request;
    request.source = "<p>x</p>";
    request.output = dir.path() / "missing" / "x.pdf";
    auto printed = print(request);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), std::string(kPdfNotWritten));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_EQ(views->window(kPdfWindowLabel), nullptr);
}

TEST_F(PdfExport, ASecondPdfReplacesTheFirstOnesWindow) {
    std::optional<std::expected<void, std::string>> first;
    PdfRequest one;
    one.source = "<p>one</p>";
    one.output = dir.path() / "one.pdf";
    // The main loop has not run between this start and the next, so the first export is still
    // under way when the second begins.
    start_pdf_export(*views, one, [&first](std::expected<void, std::string> r) { first = std::move(r); });
    PdfRequest two = one;
    two.output = dir.path() / "two.pdf";
    auto second = print(two);
    // The replaced export must still report, and must have done so by the time the second is
    // finished.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->error(), std::string(kPdfNotMade));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(head_of(two.output), "%PDF-");
    EXPECT_EQ(temporary_pages(), 0u);
}

// A read position in PNG bytes it does not own; the string behind the view must outlive the
// reader.
struct PngReader {
    std::string_view bytes;
    std::size_t at = 0;
};

// Cairo wants exactly `length` bytes or an error, so a short rest is refused whole: with 4 bytes
// left and 8 asked, nothing is copied.
cairo_status_t read_png_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    if (reader->bytes.size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

TEST_F(PdfExport, APictureHasTheSizeTimesTheScaleAndShowsThePage) {
    PictureRequest request;
    // The page lays out in 300 CSS pixels: its right half is blue at any scale.
    request.page =
        "<style>html,body{margin:0;height:100%}body{background:linear-gradient(90deg,#f00 50%,#00f 50%)}"
        "</style><div id=w></div>";
    request.width = 300;
    request.height = 200;
    request.scale = 2;
    auto png = picture(request);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(views->window(kPdfWindowLabel), nullptr);
    EXPECT_EQ(temporary_pages(), 0u);
    PngReader reader{*png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png_bytes, &reader);
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    // 300 by 200 CSS pixels at scale 2 give 600 by 400.
    EXPECT_EQ(cairo_image_surface_get_width(surface), 600);
    EXPECT_EQ(cairo_image_surface_get_height(surface), 400);
    // Cairo requires a flush before the pixels are read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    auto pixel = [&](int x, int y) {
        // Cairo keeps each pixel as a 32-bit number in the machine's byte order, so the value
        // reads the same on any machine; the mask drops the top byte and leaves red, green, blue.
        std::uint32_t value;
        std::memcpy(&value, data + y * stride + x * 4, 4);
        return value & 0xffffff;
    };
    // Pixel 100 is CSS pixel 50, in the red half; pixel 500 is CSS pixel 250, in the blue one.
    // Both are far from the edge at 300, where smoothing could mix the colours.
    EXPECT_EQ(pixel(100, 200), 0xff0000u);
    EXPECT_EQ(pixel(500, 200), 0x0000ffu);
    cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace brelin
