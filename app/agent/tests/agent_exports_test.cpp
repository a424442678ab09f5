/*
 * Tests the export tools through run_grant_tool, and png_picture_size on its own, against a fake
 * exporter. The fixture installs the fake in the app's agent services; a test then calls a tool
 * and checks both its answer and what the fake noted down, such as the picture size, the output
 * file's mode and the saved bytes. The fake also counts how many exports are inside it at once,
 * which shows whether the tools take turns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "app/agent/agent_tool.hpp"
#include "app/agent/grant_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"

namespace brelin::testing {
namespace {

// Prints and pictures by writing what it was asked; each export takes a few milliseconds so that overlapping
// exports would show.
class FakeExporter : public Exporter {
  public:
    asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(AppState&, std::uint64_t,
                                                                                  std::string_view) override {
        co_return snapshot;
    }
    std::expected<std::string, std::string> pdf_export_name(const Json&, std::string_view title,
                                                            std::string_view ext) override {
        return std::string(title) + "." + std::string(ext);
    }
    std::string print_ready_page(std::string page) override { return "<!--print-->" + page; }
    // The mode is read before anything is written, so it shows how the caller prepared the file; 0
    // means the file did not exist. The orientation and the page go into the content, where the
    // tests can read them back from saved_bytes.
    asio::awaitable<std::expected<void, std::string>> make_pdf(std::string page, std::string output,
                                                               bool landscape) override {
        co_await enter();
        struct stat info {};
        output_mode = ::stat(output.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
        output_path = output;
        std::ofstream(output) << "%PDF " << (landscape ? "landscape " : "portrait ") << page;
        leave();
        co_return std::expected<void, std::string>();
    }
    asio::awaitable<std::expected<std::string, std::string>> capture_png(std::string, std::uint32_t width,
                                                                         std::uint32_t height,
                                                                         double scale) override {
        co_await enter();
        asked = PictureSize{width, height, scale};
        leave();
        co_return std::string("PNG");
    }
    // Answers only name and size, so a width or height in a tool's answer was added by the tool.
    asio::awaitable<std::expected<OrderedJson, std::string>> save_generated_vfile(
        AppState&, const Json&, std::string name, std::string bytes) override {
        saved_bytes = bytes;
        OrderedJson answer = OrderedJson::object();
        answer["name"] = name;
        answer["size"] = bytes.size();
        co_return answer;
    }

    // Counts itself in before it suspends. The 5 ms wait hands control back to the io_context, so
    // a second export that is not held back would enter now and raise most_inside to 2.
    asio::awaitable<void> enter() {
        ++inside;
        most_inside = std::max(most_inside, inside);
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    // Paired with enter. An early return between the two would leave the count too high for later
    // exports.
    void leave() { --inside; }

    // The 20 by 20 size is too small to be used for a picture, so PNG tests fall back to the
    // default size. Tests can also put an error here.
    std::expected<AppSnapshot, std::string> snapshot = AppSnapshot{"<p>app</p>", "Chart", 20, 20};
    PictureSize asked;
    unsigned output_mode = 0;
    std::string output_path;
    std::string saved_bytes;
    int inside = 0;
    int most_inside = 0;
};

// Member order matters: context is built from app and conversation, so both must be declared
// before it, and they outlive it on destruction.
class Exports : public ::testing::Test {
  protected:
    AgentApp app;
    Conversation conversation;
    std::unique_ptr<TurnContext> context = app.context(conversation);
    std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();

    void SetUp() override { app.agent->exporter = exporter; }
    ToolAnswer call(std::string name, std::string_view input) {
        return run_here(run_grant_tool(*context, std::move(name), json_of(input)));
    }
};

TEST(PngPictureSize, FollowsTheSnapshotWithinTheLimits) {
    struct Case {
        double width, height;
        const char* input;
        PictureSize size;
    };
    // Width and height fall back together: 800 by 40 becomes 1280 by 900 although 800 alone would
    // do. Sizes are rounded, so 800.4 by 600.6 gives 800 by 601. A numeric scale is held between 1
    // and 3, and a string counts as absent, giving 2. Wide pages lower the scale so that width
    // times scale stays at 8000: 4000 gets 2 and 5000 gets 1.6, even when 3 was asked for.
    const Case cases[] = {
        {20, 20, "{}", {1280, 900, 2}},
        {800, 40, "{}", {1280, 900, 2}},
        {800.4, 600.6, "{}", {800, 601, 2}},
        {800, 600, R"({"scale": 5})", {800, 600, 3}},
        {800, 600, R"({"scale": 0.5})", {800, 600, 1}},
        {800, 600, R"({"scale": "3"})", {800, 600, 2}},
        {4000, 900, "{}", {4000, 900, 2}},
        {4000, 900, R"({"scale": 3})", {4000, 900, 2}},
        {5000, 900, R"({"scale": 3})", {5000, 900, 1.6}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(png_picture_size(c.width, c.height, json_of(c.input)), c.size) << c.width << " " << c.input;
}

TEST_F(Exports, APngOfATinySnapshotUsesTheDefaultSizeAndAnswersItsPixels) {
    // Scale 5 is cut to 3, so the answer reports 1280 * 3 = 3840 by 900 * 3 = 2700 pixels. The
    // size of 3 is the length of the fake's "PNG" bytes.
    ToolAnswer answer = call("export_png", R"({"scale": 5})");
    ASSERT_FALSE(answer.is_error) << answer.text;
    EXPECT_EQ(exporter->asked, (PictureSize{1280, 900, 3}));
    EXPECT_EQ(answer.text, R"({"name":"Chart.png","size":3,"width":3840,"height":2700})");
    EXPECT_EQ(app.events("agent://activity").size(), 1u);
}

TEST_F(Exports, APdfIsLandscapeUnlessPortraitAndLeavesNoFileBehind) {
    // The match is exact: "Portrait" with a capital still gives landscape, as does a missing
    // orientation.
    for (auto [input, landscape] : {std::pair{"{}", true}, std::pair{R"({"orientation": "landscape"})", true},
                                    std::pair{R"({"orientation": "Portrait"})", true},
                                    std::pair{R"({"orientation": "portrait"})", false}}) {
        ToolAnswer answer = call("export_pdf", input);
        ASSERT_FALSE(answer.is_error) << answer.text;
        // The bytes prove the whole path: the page went through print_ready_page, was written to
        // the file, and was read back before being saved.
        EXPECT_EQ(exporter->saved_bytes,
                  std::string("%PDF ") + (landscape ? "landscape " : "portrait ") + "<!--print--><p>app</p>")
            << input;
        // Only the owner may read or write the file, and this already held before the page was
        // written into it.
        EXPECT_EQ(exporter->output_mode, 0600u);
        EXPECT_NE(exporter->output_path.find("brelin-pdf-"), std::string::npos);
        // The path noted by the fake must be gone once the tool has answered.
        EXPECT_FALSE(std::filesystem::exists(exporter->output_path));
    }
}

TEST_F(Exports, ASnapshotFailureIsTheAnswer) {
    exporter->snapshot =
        std::unexpected(std::string("There is no app on screen, or it could not be taken. Show it "
                                    "with render_ui first, then call export_pdf"));
    // The snapshot's error text must reach the model unchanged, with nothing put around it.
    EXPECT_EQ(call("export_pdf", "{}"), ToolAnswer::error(exporter->snapshot.error()));
    // Having no exporter at all is a separate case, answered with a refusal that names the tool.
    app.agent->exporter = nullptr;
    EXPECT_EQ(call("export_png", "{}"), ToolAnswer::error("export_png is not available in this build yet."));
}

TEST_F(Exports, TwoExportsStartedTogetherRunOneAfterTheOther) {
    Conversation other;
    // The second export gets its own conversation and context but shares the app, and so the same
    // exporter.
    auto second = app.context(other, 8);
    asio::io_context here;
    std::vector<ToolAnswer> answers;
    // Rethrowing lets an exception leave here.run() and fail the test instead of being lost.
    auto done = [&](std::exception_ptr failure, ToolAnswer answer) {
        if (failure) std::rethrow_exception(failure);
        answers.push_back(std::move(answer));
    };
    // Both exports are queued before run(), so the second gets its chance to start while the first
    // waits on its timer. They are of different kinds, so the test also shows that PDF and PNG
    // exports wait for each other.
    asio::co_spawn(here, run_grant_tool(*context, "export_pdf", Json::object()), done);
    asio::co_spawn(here, run_grant_tool(*second, "export_png", Json::object()), done);
    here.run();
    // Stops the test before the indexing below if an answer is missing.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].is_error) << answers[0].text;
    EXPECT_FALSE(answers[1].is_error) << answers[1].text;
    EXPECT_EQ(exporter->most_inside, 1);
}

}  // namespace
}  // namespace brelin::testing
