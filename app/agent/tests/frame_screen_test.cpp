// The program's screen services: window pages go into the page store and are announced to the page, a
// reopened app brings its own windows (or keeps the ones on screen), and shell windows are never saved.
#include "app/agent/frame_screen.hpp"

#include <gtest/gtest.h>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/state/state.hpp"
#include "app/tests/test_app.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace {

struct FrameScreenTest : ::testing::Test {
    testing::TestApp app;
    std::shared_ptr<testing::RecordingDesktop> desktop = std::make_shared<testing::RecordingDesktop>();
    std::shared_ptr<ScreenServices> screen;

    void SetUp() override {
        app.state->services.desktop = desktop;
        screen = make_frame_screen(*app.state);
    }
};

TEST_F(FrameScreenTest, AReopenedAppBringsItsWindowsAndServesEveryPage) {
    Windows saved;
    ASSERT_TRUE(show_in_window(saved, 1, Window{"Notes", "<p>notes</p>"}, std::nullopt, 4));
    ASSERT_TRUE(show_in_window(saved, 2, Window{"Chart", "<p>chart</p>"}, std::nullopt, 4));
    Conversation conversation;
    screen->show_reopened_app(*app.state, 7, conversation, CachedApp{42, "Main", "<p>main</p>", saved}, "Open it",
                              "Opened from your library.");

    std::vector<std::string> names;
    for (const auto& e : desktop->events()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"agent://render", "agent://split", "agent://split", "agent://done"}));
    auto render = desktop->named("agent://render").at(0).payload;
    EXPECT_EQ(render["title"], "Main");
    EXPECT_EQ(render["keep"], false);
    EXPECT_EQ(render["app"], 42);
    EXPECT_EQ(render["task"], 7);
    EXPECT_EQ(app.state->widget_pages.find_widget_page(render["id"].get<std::string>()), "<p>main</p>");
    auto split = desktop->named("agent://split").at(1).payload;
    EXPECT_EQ(split["index"], 2);
    EXPECT_EQ(app.state->widget_pages.find_widget_page(split["id"].get<std::string>()), "<p>chart</p>");
    auto done = desktop->named("agent://done").at(0).payload;
    EXPECT_EQ(done["text"], "Opened from your library.");
    EXPECT_EQ(done["cached"], true);
    EXPECT_EQ(conversation.windows.extra.size(), 2u);
    ASSERT_TRUE(conversation.current_app);
    EXPECT_EQ(conversation.current_app->id, 42);

    // A screen with windows keeps them: no split, "keep" true.
    desktop->clear();
    screen->show_reopened_app(*app.state, 7, conversation, CachedApp{43, "Other", "<p>o</p>", {}}, "Open", "n");
    names.clear();
    for (const auto& e : desktop->events()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"agent://render", "agent://done"}));
    EXPECT_EQ(desktop->named("agent://render").at(0).payload["keep"], true);
    EXPECT_EQ(conversation.windows.extra.size(), 2u);
}

TEST_F(FrameScreenTest, PlacingAWindowRegistersItsPageForTheTask) {
    Windows windows;
    auto placed = screen->place_app_window(*app.state, 3, windows, 1, Window{"Side", "<p>side</p>"}, std::nullopt);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(*placed);
    auto split = desktop->named("agent://split").at(0).payload;
    EXPECT_EQ(split["title"], "Side");
    EXPECT_EQ(split["task"], 3);
    EXPECT_EQ(app.state->widget_pages.find_widget_page(split["id"].get<std::string>()), "<p>side</p>");
    // Window 3 of a screen with one window is refused and nothing is announced.
    desktop->clear();
    EXPECT_FALSE(screen->place_app_window(*app.state, 3, windows, 3, Window{"x", "x"}, std::nullopt));
    EXPECT_TRUE(desktop->events().empty());
    // Closing the task's pages stops serving them.
    app.state->widget_pages.forget_widget_pages(3);
    EXPECT_FALSE(app.state->widget_pages.find_widget_page(split["id"].get<std::string>()));
}

}  // namespace
}  // namespace brelin
