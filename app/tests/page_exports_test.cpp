// The page exports through the real IPC entry: snapshot_taken hands the page's copy of an app to the
// request waiting under its number.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "app/desktop_shell.hpp"
#include "app/pdf/snapshots.hpp"
#include "app/tests/test_app.hpp"
#include "app/widget_pages.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin {
namespace {

using testing::TestApp;

// What a waiting request receives: none when it was woken with nothing.
std::optional<AppSnapshot> received(const std::shared_ptr<AnswerSlot<AppSnapshot>>& slot) {
    asio::io_context io;
    std::optional<AppSnapshot> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await slot->wait(); }, asio::detached);
    io.run();
    return got;
}

TEST(SnapshotTaken, ReachesOnlyTheRequestWithItsNumber) {
    TestApp app;
    PendingSnapshots& pending = pending_snapshots();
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
    EXPECT_EQ(got->height, 0);
    EXPECT_EQ(pending.size(), 1u);

    // A number nobody waits for (any more) changes nothing.
    EXPECT_EQ(app.call_with_token("snapshot_taken", {{"id", second.id}, {"html", "<p>again</p>"}}).json(), nullptr);
    EXPECT_EQ(app.call_with_token("snapshot_taken", {{"id", 999}, {"html", "x"}}).json(), nullptr);
    EXPECT_FALSE(first.slot->is_done());
    EXPECT_EQ(pending.size(), 1u);

    // No html wakes the request with nothing.
    EXPECT_EQ(app.call_with_token("snapshot_taken", {{"id", first.id}, {"html", nullptr}, {"title", nullptr}}).json(),
              nullptr);
    ASSERT_TRUE(first.slot->is_done());
    EXPECT_FALSE(received(first.slot));
    EXPECT_EQ(pending.size(), 0u);
}

TEST(SnapshotTaken, TheGuardAndTheArgumentsComeFirst) {
    TestApp app;
    auto waiting = pending_snapshots().add();
    EXPECT_EQ(app.call("snapshot_taken", R"({"token":"wrong","id":1,"html":"x"})").error(), "unauthorized");
    EXPECT_FALSE(app.call_with_token("snapshot_taken", {{"id", waiting.id}, {"width", "wide"}}).ok());
    EXPECT_FALSE(app.call_with_token("snapshot_taken", {{"html", "x"}}).ok());
    EXPECT_FALSE(waiting.slot->is_done());
}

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
            timed_out = co_await request_app_snapshot(*app.state, 1, "export_png", std::chrono::milliseconds(50));
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    // The short one gives up meanwhile; the other still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pending_snapshots().size(), 1u);
    EXPECT_TRUE(pending_snapshots().deliver(1, AppSnapshot{"<p>app</p>", "App", 10, 20}));
    runner.join();
    ASSERT_TRUE(delivered && *delivered);
    EXPECT_EQ((*delivered)->html, "<p>app</p>");
    ASSERT_TRUE(timed_out && !*timed_out);
    EXPECT_EQ(timed_out->error(),
              "There is no app on screen, or it could not be taken. Show it with render_ui first, then call "
              "export_png in a later step.");
    EXPECT_EQ(pending_snapshots().size(), 0u);
}

}  // namespace
}  // namespace brelin
