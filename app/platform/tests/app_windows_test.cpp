// The prompts panel docked beside the main window, the debug window and opening addresses, in a real
// WebKitGTK under the test display.
//
// ctest runs each test in a process of its own.
#include "app/platform/app_windows.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/platform/tests/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"

namespace brelin {

const AssetTable& platform_test_pages();

namespace {

struct Seen {
    bool ready = false;
    std::vector<Json> contents;
};
Seen* seen = nullptr;

void test_sink(IpcRequest request, IpcReply reply) {
    if (request.command == "report" && request.window_label == "prompts") seen->ready = true;
    if (request.command == "pong") seen->contents.push_back(parse_json(request.body).value_or(Json("?")));
    reply(std::string("null"));
}

class AppWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        static AssetStore store(platform_test_pages());
        seen = &state;
        auto made = WebViews::make(store, test_sink);
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
    }
    void TearDown() override { seen = nullptr; }

    GtkWindow* make_main(int x, int y) {
        WindowSpec spec;
        spec.label = "main";
        spec.url = "app://localhost/quiet.html";
        spec.width = 1000;
        spec.height = 700;
        spec.position = std::pair{x, y};
        GtkWindow* main = views->create(spec);
        EXPECT_TRUE(run_until([&] { return client_area(main).has_value(); }));
        return main;
    }

    std::pair<int, int> position_of(std::string_view label) {
        int x = 0, y = 0;
        gtk_window_get_position(views->window(label), &x, &y);
        return {x, y};
    }

    Seen state;
    std::unique_ptr<WebViews> views;
};

TEST_F(AppWindows, PromptsWindowIsMadeOnceAtTheRightEdgeAndFollowsTheMainWindow) {
    EXPECT_EQ(open_prompts_window(*views, "{}").error(), "No main window.");
    GtkWindow* main = make_main(100, 80);
    views->set_window_event_handler([this](const std::string& label, GtkWindow*, WindowEvent& event) {
        if (label == "main" &&
            (event.kind == WindowEventKind::Moved || event.kind == WindowEventKind::Resized))
            dock_prompts_window(*views);
    });

    ASSERT_TRUE(open_prompts_window(*views, R"({"n":1})"));
    GtkWindow* prompts = views->window("prompts");
    ASSERT_NE(prompts, nullptr);
    auto rect = right_panel_rect(client_area(main));
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->width, 460u);
    EXPECT_EQ(position_of("prompts"), (std::pair<int, int>{rect->x, rect->y}));
    EXPECT_EQ(gtk_window_get_transient_for(prompts), main);
    EXPECT_FALSE(gtk_window_get_decorated(prompts));
    EXPECT_FALSE(gtk_window_get_resizable(prompts));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(prompts));

    // Once its page listens, a second call hands the content over and makes no second window.
    ASSERT_TRUE(run_until([&] { return state.ready; }));
    ASSERT_TRUE(open_prompts_window(*views, R"({"n":2})"));
    ASSERT_TRUE(run_until([&] { return !state.contents.empty(); }));
    EXPECT_EQ(state.contents, std::vector<Json>{Json::parse(R"({"n":2})")});
    int prompts_windows = 0;
    for (const auto& label : views->labels()) prompts_windows += label == "prompts";
    EXPECT_EQ(prompts_windows, 1);

    // Moving the main window takes the panel along.
    gtk_window_move(main, 300, 160);
    ASSERT_TRUE(run_until([&] {
        auto moved = right_panel_rect(client_area(main));
        return moved && moved->x != rect->x &&
               position_of("prompts") == std::pair<int, int>{moved->x, moved->y};
    }));
}

TEST_F(AppWindows, DebugWindowIsMadeOnceAndReused) {
    make_main(0, 0);
    ASSERT_TRUE(open_debug_window(*views));
    GtkWindow* debug = views->window("debug");
    ASSERT_NE(debug, nullptr);
    EXPECT_STREQ(gtk_window_get_title(debug), "MoxAlt debug");
    gtk_window_iconify(debug);
    ASSERT_TRUE(open_debug_window(*views));
    EXPECT_EQ(views->window("debug"), debug);
    int debug_windows = 0;
    for (const auto& label : views->labels()) debug_windows += label == "debug";
    EXPECT_EQ(debug_windows, 1);
}

}  // namespace
}  // namespace brelin
