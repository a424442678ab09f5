/*
 * Checks reopening a saved library app into a conversation, by calling show_reopened_app and then
 * reading four places: the events sent to the page, the stored pages, the conversation, and the
 * prompts table in the library database. A saved app brings its own windows along, and the two
 * tests differ in whether the conversation already has windows on screen. If it has none, the
 * app's windows follow the render as split events; if it has some, those stay and the app's own
 * are not sent. The prompt has to be logged and set as current_prompt before the call for its row
 * to be linked to the app.
 */
#include "app/agent/reopen_app.hpp"

#include <gtest/gtest.h>

#include "app/agent/tests/agent_fixture.hpp"
#include "app/state/state.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

// Windows are numbered from 1, so prefix "Own" with count 2 gives extra windows "Own1" and "Own2",
// stored at extra[0] and extra[1]. Each page holds its own title, which makes a mixed-up window
// visible in a failure.
Windows screen_of(std::uint32_t count, std::string_view prefix) {
    Windows windows = reset_windows();
    for (std::uint32_t n = 1; n <= count; ++n) {
        std::string title = std::string(prefix) + std::to_string(n);
        EXPECT_TRUE(
            show_in_window(windows, n, Window{title, "<p>" + title + "</p>", false}, std::nullopt, 4));
    }
    return windows;
}

// Reads the row through a second, read-only connection to the database file, so it sees what was
// really written. A missing row and a NULL app_id both give nullopt, and from_cache is then left
// untouched, so the caller must set it first.
std::optional<std::int64_t> linked_app(AgentApp& app, std::int64_t prompt, bool& from_cache) {
    sqlite3* db = nullptr;
    const std::string file = (app.app.dir.path() / "home" / "library.sqlite").string();
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT app_id, from_cache FROM prompts WHERE id = ?1", -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, prompt);
    std::optional<std::int64_t> app_id;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        app_id = sqlite3_column_int64(statement, 0);
        from_cache = sqlite3_column_int64(statement, 1) != 0;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return app_id;
}

class Reopen : public ::testing::Test {
  protected:
    AgentApp app;
    Conversation conversation;

    // The windows are attached after the insert, since set_windows needs the new id. The app is
    // then read back, so the test passes on what the store returns.
    CachedApp saved_app(std::uint32_t windows) {
        Windows own = screen_of(windows, "Own");
        const std::int64_t id =
            app.store().insert_app("a timer", "Timer", "<p>timer</p>", "anthropic", "m", "en").value();
        EXPECT_TRUE(app.store().set_windows(id, own));
        return app.store().get(id).value();
    }
};

TEST_F(Reopen, IntoAnEmptyScreenTheAppsOwnWindowsFollowTheRender) {
    CachedApp saved = saved_app(2);
    const std::int64_t prompt = app.store().log_prompt("a timer").value();
    conversation.current_prompt = prompt;
    show_reopened_app(app.state(), 7, conversation, saved, "a timer", std::string(kReopenedFromLibrary));

    EXPECT_EQ(app.event_names(),
              (std::vector<std::string>{"agent://render", "agent://split", "agent://split", "agent://done"}));
    const OrderedJson render = app.events("agent://render")[0].payload;
    EXPECT_EQ(render["title"], "Timer");
    EXPECT_EQ(render["cached"], true);
    EXPECT_EQ(render["keep"], false);
    EXPECT_EQ(render["app"], saved.id);
    EXPECT_EQ(app.pages->find_widget_page(render["id"].get<std::string>()), std::string("<p>timer</p>"));
    auto splits = app.events("agent://split");
    EXPECT_EQ(splits[0].payload["index"], 1);
    EXPECT_EQ(splits[1].payload["title"], "Own2");
    const OrderedJson done = app.events("agent://done")[0].payload;
    // Comparing the serialized text rather than single fields also pins the order of the keys.
    EXPECT_EQ(to_json_text(done),
              R"({"text":"Opened from your library. Type `/rebuild` to generate a fresh one.",)"
              R"("rendered":true,"cached":true,"task":7})");

    EXPECT_EQ(conversation.current_app, (CurrentApp{saved.id, "Timer"}));
    EXPECT_EQ(conversation.windows.extra.size(), 2u);
    bool from_cache = false;
    EXPECT_EQ(linked_app(app, prompt, from_cache), saved.id);
    EXPECT_TRUE(from_cache);

    // The conversation reads as if the model had shown the app and its windows.
    ASSERT_EQ(conversation.messages.size(), 4u);
    // One call for the app, then one per window, so the position in the list equals the window
    // number: calls[2] ends in "_split_2". The results in messages[2] follow the same order.
    const auto& calls = conversation.messages[1].content;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].get_if<llm::ToolCall>()->id, "toolu_library_" + std::to_string(saved.id));
    EXPECT_EQ(calls[2].get_if<llm::ToolCall>()->id, "toolu_library_" + std::to_string(saved.id) + "_split_2");
    EXPECT_EQ(conversation.messages[2].content[1].get_if<llm::ToolResult>()->content,
              "Window 1 is on screen beside it (reopened from the user's library of saved apps).");
    EXPECT_EQ(conversation.messages[2].content[0].get_if<llm::ToolResult>()->content,
              "The interface is now on screen (reopened from the user's library of saved apps).");
    EXPECT_EQ(conversation.messages[3].content[0].get_if<llm::AnswerBlock::Text>()->text,
              "Reopened a saved version.");
}

// The app was saved with "Own1", but the screen already holds "Kept1" and "Kept2". The render
// therefore carries keep = true, no split follows it, and the app still becomes the current one.
TEST_F(Reopen, BesideTwoWindowsTheyStayAndNoSplitIsSent) {
    CachedApp saved = saved_app(1);
    conversation.windows = screen_of(2, "Kept");
    show_reopened_app(app.state(), 7, conversation, saved, "a timer", "note");
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"agent://render", "agent://done"}));
    EXPECT_EQ(app.events("agent://render")[0].payload["keep"], true);
    ASSERT_EQ(conversation.windows.extra.size(), 2u);
    EXPECT_EQ(conversation.windows.extra[0].title, "Kept1");
    EXPECT_EQ(conversation.current_app, (CurrentApp{saved.id, "Timer"}));
}

}  // namespace
}  // namespace brelin::testing
