// Printing pages to PDF files in the hidden window, in a real WebKitGTK under the test display.
//
// ctest runs each test in a process of its own.
#include "app/platform/pdf_export.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "app/platform/tests/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {

const AssetTable& platform_test_pages();

namespace {

void no_calls(IpcRequest, IpcReply reply) {
    reply(std::string("null"));
}

class PdfExport : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        static AssetStore store(platform_test_pages());
        auto made = WebViews::make(store, no_calls);
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
    }

    std::expected<void, std::string> print(PdfRequest request) {
        std::optional<std::expected<void, std::string>> outcome;
        start_pdf_export(*views, std::move(request), [&outcome](std::expected<void, std::string> result) {
            outcome = std::move(result);
        });
        EXPECT_TRUE(run_until([&] { return outcome.has_value(); }, std::chrono::seconds(90)));
        return outcome.value_or(std::unexpected(std::string("no outcome")));
    }

    static std::string head_of(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::string head(5, '\0');
        in.read(head.data(), 5);
        return head;
    }

    testing::TempDir dir;
    std::unique_ptr<WebViews> views;
};

TEST_F(PdfExport, APageBecomesAPdfFileAndTheWindowGoes) {
    PdfRequest request;
    request.source =
        "<!doctype html><title>Quiz</title><h1 style='background:#fc0'>Quiz</h1><p>Question 1</p>";
    request.title = "Quiz";
    request.output = dir.path() / "Quiz.pdf";
    std::ofstream(request.output) << "an older file";
    auto printed = print(request);
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(head_of(request.output), "%PDF-");
    EXPECT_EQ(views->window(kPdfWindowLabel), nullptr);
    // Only the PDF is left in the folder: the file printed to took its place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(PdfExport, AFolderThatIsNotThereWritesNothing) {
    PdfRequest request;
    request.source = "<p>x</p>";
    request.output = dir.path() / "missing" / "x.pdf";
    auto printed = print(request);
    EXPECT_FALSE(printed);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_EQ(views->window(kPdfWindowLabel), nullptr);
}

TEST_F(PdfExport, ASecondPdfReplacesTheFirstOnesWindow) {
    std::optional<std::expected<void, std::string>> first;
    PdfRequest one;
    one.source = "<p>one</p>";
    one.output = dir.path() / "one.pdf";
    start_pdf_export(*views, one, [&first](std::expected<void, std::string> r) { first = std::move(r); });
    PdfRequest two = one;
    two.output = dir.path() / "two.pdf";
    auto second = print(two);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->error(), std::string(kPdfNotMade));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(head_of(two.output), "%PDF-");
}

}  // namespace
}  // namespace brelin
