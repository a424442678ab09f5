// The page exports through the real IPC entry: snapshot_taken hands the page's copy of an app to the
// request waiting under its number.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "app/desktop/desktop_shell.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/pdf/snapshots.hpp"
#include "app/tests/app_file_fixture.hpp"
#include "app/tests/test_app.hpp"
#include "core/appfile.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin {
namespace {

using testing::AppFileApp;
using testing::TestApp;

// Records the PDFs it is asked for and writes a small stand-in file for each.
class PrintingDesktop : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    // The request is recorded before the failure is considered, so a failed print still counts as
    // asked for. A set failure wins over a set PDF, and no file is written then.
    std::expected<void, std::string> make_pdf(PdfRequest request) override {
        requests.push_back(request);
        if (fail) return std::unexpected(*fail);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the caller looks at it.
        std::ofstream(request.output, std::ios::binary)
            << (printed ? *printed : std::string("%PDF-1.4 stand-in"));
        return {};
    }
    std::vector<PdfRequest> requests;
    // Stays in force for every later print until a test clears it.
    std::optional<std::string> fail;
    std::optional<std::string> printed;  // the PDF "printed"; a stand-in whose text cannot be read without it
};

// Puts the recording desktop into the app's services and keeps a pointer to it for the tests. The
// member is initialised before the constructor's body runs, so the services never receive an empty
// pointer.
struct ExportApp : AppFileApp {
    ExportApp() { state->services.desktop = desktop; }
    std::filesystem::path out(const std::string& name) { return dir.path() / name; }
    std::shared_ptr<PrintingDesktop> desktop = std::make_shared<PrintingDesktop>();
};

TEST(ExportPdf, AWebPageIsPrintedFromItsAddressTitledByItsHost) {
    ExportApp app;
    app.dialogs->script(app.out("site.pdf"));
    auto answer = app.call_with_token(
        "export_pdf", {{"task", 1},
                       {"screen", {{"kind", "url"}, {"url", "https://www.www.example.co.uk/a"}}},
                       {"html", "<p>not used</p>"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), app.out("site.pdf").string());
    const auto shown = app.dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Export to PDF");
    EXPECT_EQ(shown[0].suggested_name, "example co uk.pdf");
    EXPECT_EQ(shown[0].filter, (FileFilter{"PDF document", {"pdf"}}));
    ASSERT_EQ(app.desktop->requests.size(), 1u);
    const PdfRequest& made = app.desktop->requests[0];
    EXPECT_EQ(made.kind, PdfRequest::Source::address);
    EXPECT_EQ(made.source, "https://www.www.example.co.uk/a");
    EXPECT_EQ(made.title, "example.co.uk");
    EXPECT_TRUE(made.landscape);
    EXPECT_EQ(made.output, app.out("site.pdf"));
}

// The html sent by the page wins over the registered one, because it is the app as the person sees
// it now.
TEST(ExportPdf, AnAppPrintsThePagesCopyAndADroppedPageNeedsNoDialog) {
    ExportApp app;
    const std::string id = app.screen->register_widget_page(1, "<p>registered</p>");
    app.dialogs->script(app.out("quiz.pdf"));
    auto answer =
        app.call_with_token("export_pdf", {{"task", 1},
                                           {"screen", {{"kind", "widget"}, {"id", id}, {"title", "Quiz"}}},
                                           {"html", "<p>as shown</p>"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(app.desktop->requests.size(), 1u);
    EXPECT_EQ(app.desktop->requests[0].kind, PdfRequest::Source::page);
    EXPECT_EQ(app.desktop->requests[0].source, print_ready_page("<p>as shown</p>"));

    // With no html sent and an id that was never registered there is nothing to print. The refusal
    // comes before the dialog, so the count of shown dialogs stays at one.
    auto dropped = app.call_with_token("export_pdf",
                                       {{"task", 1},
                                        {"screen", {{"kind", "widget"}, {"id", "gone"}, {"title", "Quiz"}}},
                                        {"html", nullptr}});
    EXPECT_EQ(dropped.error(), "That app is no longer available. Ask for it again.");
    EXPECT_EQ(app.dialogs->shown().size(), 1u);

    // The desktop's own message must reach the caller unchanged.
    app.desktop->fail = "Making the PDF took too long.";
    app.dialogs->script(app.out("late.pdf"));
    EXPECT_EQ(
        app.call_with_token("export_pdf", {{"task", 1}, {"screen", {{"kind", "text"}, {"text", "hello"}}}})
            .error(),
        "Making the PDF took too long.");
    // The failure is still set, but no path is scripted. Null instead of that error shows that a
    // cancelled dialog ends the export before anything is printed.
    EXPECT_EQ(
        app.call_with_token("export_pdf", {{"task", 1}, {"screen", {{"kind", "text"}, {"text", "hello"}}}})
            .json(),
        nullptr);  // cancelled
}

// A page printed before its scripts drew anything comes out as a PDF with no text: that is no export.
TEST(ExportPdf, ABlankPrintIsRemovedAndNeverReportedAsSaved) {
    // The html is what the page sent, the pages are the text of the PDF that comes back, and kept
    // says whether the export should stand.
    struct Case {
        const char* html;
        std::vector<std::string> pages;
        bool kept;
    };
    // The first and last cases print the same empty page and differ in their markup: scripts alone
    // mean that nothing was drawn, while an image explains a page without text. The middle case is
    // kept for its text.
    const Case cases[] = {
        {"<div id=app></div><script>draw()</script>", {""}, false},
        {"<div id=app></div>", {"Total 99.36"}, true},
        {"<img src=data:image/png;base64,AAAA>", {""}, true},  // a picture prints no text but is not blank
    };
    for (const Case& c : cases) {
        ExportApp app;
        const std::string id = app.screen->register_widget_page(1, "<p>registered</p>");
        // A readable PDF is needed here, because blankness is judged by the text found in it.
        app.desktop->printed = testing::make_pdf(c.pages);
        app.dialogs->script(app.out("bill.pdf"));
        auto answer = app.call_with_token(
            "export_pdf",
            {{"task", 1}, {"screen", {{"kind", "widget"}, {"id", id}, {"title", "Bill"}}}, {"html", c.html}});
        if (c.kept) {
            ASSERT_TRUE(answer.ok()) << c.html << ": " << answer.error();
            EXPECT_TRUE(std::filesystem::exists(app.out("bill.pdf"))) << c.html;
        } else {
            EXPECT_EQ(answer.error(),
                      "The PDF came out blank, so it was not kept: wait until the app shows its "
                      "content, then export again.");
            EXPECT_FALSE(std::filesystem::exists(app.out("bill.pdf")));
        }
    }
}

TEST(ExportAnswer, AWebPageBecomesTheLinkPageAndTextItsPage) {
    ExportApp app;
    app.dialogs->script(app.out("link.html"));
    auto answer = app.call_with_token("export_answer",
                                      {{"task", 1}, {"screen", {{"kind", "url"}, {"url", "example.org/x"}}}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(testing::read_all(app.out("link.html")),
              link_page_html("example.org", "https://example.org/x"));
    auto shown = app.dialogs->shown();
    EXPECT_EQ(shown[0].title, "Export app");
    EXPECT_EQ(shown[0].suggested_name, "example org.html");
    EXPECT_EQ(shown[0].filter, (FileFilter{"HTML page", {"html"}}));

    app.dialogs->script(app.out("answer.html"));
    ASSERT_TRUE(app.call_with_token("export_answer",
                                    {{"task", 2}, {"screen", {{"kind", "text"}, {"text", "Tea & cake"}}}})
                    .ok());
    // The ampersand must be escaped, as plain text is being placed inside an HTML page.
    EXPECT_NE(testing::read_all(app.out("answer.html")).find("Tea &amp; cake"), std::string::npos);

    // The folder "nowhere" was never made, so the write fails after a path has been chosen.
    app.dialogs->script(app.out("nowhere") / "x.html");
    EXPECT_TRUE(
        app.call_with_token("export_answer", {{"task", 2}, {"screen", {{"kind", "text"}, {"text", "x"}}}})
            .error()
            .starts_with("Could not export: "));
    // No path is scripted here, so a dialog shown first would have given null. The error shows
    // that the address is checked before the person is asked where to save.
    EXPECT_EQ(app.call_with_token("export_answer", {{"task", 1}, {"screen", {{"kind", "url"}, {"url", ""}}}})
                  .error(),
              "Enter an address or a search.");
}

// What a waiting request receives: none when it was woken with nothing.
std::optional<AppSnapshot> received(const std::shared_ptr<AnswerSlot<AppSnapshot>>& slot) {
    // Waits on a loop of its own that runs until the coroutine ends. Callers check is_done()
    // first, so the wait has its result at once and run() returns. The captured locals outlive the
    // coroutine for the same reason.
    asio::io_context io;
    std::optional<AppSnapshot> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await slot->wait(); }, asio::detached);
    io.run();
    return got;
}

// Two requests wait together and the later one is answered first, so delivery by order instead of
// by number would be caught.
TEST(SnapshotTaken, ReachesOnlyTheRequestWithItsNumber) {
    TestApp app;
    PendingSnapshots& pending = app.state->snapshots;
    auto first = pending.add();
    auto second = pending.add();
    EXPECT_EQ(first.id + 1, second.id);

    auto answer = app.call_with_token(
        "snapshot_taken", {{"id", second.id}, {"html", "<p>2</p>"}, {"title", "Two"}, {"width", 640.5}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json(), nullptr);
    EXPECT_FALSE(first.slot->is_done());
    ASSERT_TRUE(second.slot->is_done());
    auto got = received(second.slot);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->html, "<p>2</p>");
    EXPECT_EQ(got->title, "Two");
    EXPECT_EQ(got->width, 640.5);
    // A size the page leaves out arrives as 0.
    EXPECT_EQ(got->height, 0);
    // Delivery takes the request off the list, leaving the first one.
    EXPECT_EQ(pending.size(), 1u);

    // A number nobody waits for (any more) changes nothing.
    EXPECT_EQ(app.call_with_token("snapshot_taken", {{"id", second.id}, {"html", "<p>again</p>"}}).json(),
              nullptr);
    EXPECT_EQ(app.call_with_token("snapshot_taken", {{"id", 999}, {"html", "x"}}).json(), nullptr);
    EXPECT_FALSE(first.slot->is_done());
    EXPECT_EQ(pending.size(), 1u);

    // No html wakes the request with nothing.
    EXPECT_EQ(app.call_with_token("snapshot_taken", {{"id", first.id}, {"html", nullptr}, {"title", nullptr}})
                  .json(),
              nullptr);
    // The slot is done yet holds no snapshot. A waiting request can thus end at once instead of
    // sitting out its time limit.
    ASSERT_TRUE(first.slot->is_done());
    EXPECT_FALSE(received(first.slot));
    EXPECT_EQ(pending.size(), 0u);
}

// Three calls must be turned away without waking the request: a wrong token, a width that is not a
// number and a missing id.
TEST(SnapshotTaken, TheGuardAndTheArgumentsComeFirst) {
    TestApp app;
    auto waiting = app.state->snapshots.add();
    // A fresh app starts numbering at 1, so this call names the waiting request and the token
    // alone stops it.
    EXPECT_EQ(app.call("snapshot_taken", R"({"token":"wrong","id":1,"html":"x"})").error(), "unauthorized");
    EXPECT_FALSE(app.call_with_token("snapshot_taken", {{"id", waiting.id}, {"width", "wide"}}).ok());
    EXPECT_FALSE(app.call_with_token("snapshot_taken", {{"html", "x"}}).ok());
    EXPECT_FALSE(waiting.slot->is_done());
}

// Runs two requests on one loop, one with 30 seconds to wait and one with 50 milliseconds. The
// long one is spawned first and so gets number 1, which the delivery below relies on.
TEST(RequestAppSnapshot, WaitsForItsNumberOrGivesUp) {
    TestApp app;
    asio::io_context io;
    std::optional<std::expected<AppSnapshot, std::string>> delivered, timed_out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            delivered = co_await request_app_snapshot(*app.state, 1, "export_pdf", std::chrono::seconds(30));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            timed_out =
                co_await request_app_snapshot(*app.state, 1, "export_png", std::chrono::milliseconds(50));
        },
        asio::detached);
    // run() blocks until both coroutines have ended, so it needs its own thread while this one
    // plays the page and delivers.
    std::thread runner([&] { io.run(); });
    // The short one gives up meanwhile; the other still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The 300 ms pause is six times the short limit. One entry left means that the timed-out
    // request took its number off the list itself.
    EXPECT_EQ(app.state->snapshots.size(), 1u);
    EXPECT_TRUE(app.state->snapshots.deliver(1, AppSnapshot{"<p>app</p>", "App", 10, 20}));
    // The results are written on the runner's thread, so they may be read only after the join.
    runner.join();
    // The outer optional tells whether the coroutine finished, the inner result whether it got a
    // snapshot.
    ASSERT_TRUE(delivered && *delivered);
    EXPECT_EQ((*delivered)->html, "<p>app</p>");
    ASSERT_TRUE(timed_out && !*timed_out);
    // The advice names the tool passed in by the request, here export_png.
    EXPECT_EQ(timed_out->error(),
              "There is no app on screen, or it could not be taken. Show it with render_ui first, then call "
              "export_png in a later step.");
    EXPECT_EQ(app.state->snapshots.size(), 0u);
}

}  // namespace
}  // namespace brelin
