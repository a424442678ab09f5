/*
 * Follows a page from the model's render_ui call to the screen and then into the library. The tool
 * call sends the page out at once and leaves it pending on the turn context; save_pending_render,
 * run when the round ends, stores it. Whether that makes a new app or a new version depends on
 * conversation.current_app, which the first save sets and later turns read. Other cases change
 * this path: a completed app, a chosen window, a quiet turn, a guest account, and a page taken
 * from the final answer, which is shown and saved in one step.
 */
#include "app/agent/show_app.hpp"

#include <gtest/gtest.h>

#include "app/agent/grant_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"
#include "app/state/state.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

constexpr std::string_view kPage1 =
    "<!doctype html><html><head><title>Timer</title></head><body>1</body></html>";
constexpr std::string_view kPage2 =
    "<!doctype html><html><head><title>Timer 2</title></head><body>2</body></html>";

// An empty title leaves the key out altogether, so the tool has to find a title by itself.
Json render_input(std::string_view html, std::string_view title = "") {
    Json input = Json::object();
    input["html"] = html;
    if (!title.empty()) input["title"] = title;
    return input;
}

// Runs the tool to its end before returning, so a test can look at events and state on the next
// line.
ToolAnswer call(TurnContext& context, std::string name, Json input) {
    return run_here(run_grant_tool(context, std::move(name), std::move(input)));
}

std::int64_t app_count(AgentApp& app) {
    return app.store().list_apps().value().size();
}

class ShowApp : public ::testing::Test {
  protected:
    AgentApp app;
    Conversation conversation;

    // The first request matters beyond setup: it becomes the stored prompt of a new app, and its
    // title when the page has none.
    void SetUp() override { conversation.requests = {"a kitchen timer"}; }
};

TEST_F(ShowApp, RenderShowsThePageAndTheRoundSavesItAsANewApp) {
    auto context = app.context(conversation);
    EXPECT_EQ(call(*context, "render_ui", render_input(kPage1)),
              ToolAnswer::ok("The interface is now on screen."));

    auto renders = app.events("agent://render");
    ASSERT_EQ(renders.size(), 1u);
    const OrderedJson& payload = renders[0].payload;
    EXPECT_EQ(payload["title"], "Timer");
    EXPECT_EQ(payload["task"], 7);
    EXPECT_TRUE(payload["app"].is_null()) << "a new page is no library app yet";
    EXPECT_EQ(app.pages->find_widget_page(payload["id"].get<std::string>()), std::string(kPage1));
    EXPECT_EQ(app_count(app), 0) << "nothing is saved before the round ends";

    // Saving consumes the pending render and makes the new app current, which is what the next
    // turn's render builds on.
    run_here(save_pending_render(*context));
    EXPECT_FALSE(context->pending_render);
    ASSERT_TRUE(conversation.current_app);
    EXPECT_EQ(conversation.current_app->title, "Timer");
    auto saved = app.store().get(conversation.current_app->id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->html, kPage1);
    EXPECT_EQ(app.store().meta(conversation.current_app->id)->prompt, "a kitchen timer");
    EXPECT_EQ(context->record.row.renders, 1);
    EXPECT_EQ(context->record.row.html_bytes, static_cast<std::int64_t>(kPage1.size()));
    EXPECT_EQ(context->record.row.app_id, conversation.current_app->id);
}

// The event goes out with an empty title, because the fallback to the request text is only made
// when the app is saved.
TEST_F(ShowApp, AnUntitledPageTakesTheRequestAsItsTitle) {
    auto context = app.context(conversation);
    call(*context, "render_ui", render_input("<div>no title</div>"));
    EXPECT_EQ(app.events("agent://render")[0].payload["title"], "");
    run_here(save_pending_render(*context));
    ASSERT_TRUE(conversation.current_app);
    EXPECT_EQ(conversation.current_app->title, "a kitchen timer");
}

// A fresh context stands for the next turn, while the conversation carries the app over. Both the
// page's "Timer 2" and the given "Red timer" lose to the stored title "Timer", so the app keeps
// its name while its html moves to a second version.
TEST_F(ShowApp, TheNextTurnSavesANewVersionUnderTheAppsOwnTitle) {
    auto first = app.context(conversation);
    call(*first, "render_ui", render_input(kPage1));
    run_here(save_pending_render(*first));
    const std::int64_t id = conversation.current_app->id;

    conversation.requests.push_back("make it red");
    auto second = app.context(conversation);
    call(*second, "render_ui", render_input(kPage2, "Red timer"));
    EXPECT_EQ(app.events("agent://render")[1].payload["title"], "Timer");
    EXPECT_EQ(app.events("agent://render")[1].payload["app"], id);
    run_here(save_pending_render(*second));

    EXPECT_EQ(app_count(app), 1);
    EXPECT_EQ(conversation.current_app, (CurrentApp{id, "Timer"}));
    EXPECT_EQ(app.store().get(id)->html, kPage2);
    EXPECT_EQ(app.store().versions(id)->versions.size(), 2u);
}

// Both pages reach the screen, but the second replaces the first as the pending render, so a
// single version with kPage2 is stored.
TEST_F(ShowApp, TwoRendersInOneAnswerSaveOnlyTheSecond) {
    auto context = app.context(conversation);
    call(*context, "render_ui", render_input(kPage1));
    call(*context, "render_ui", render_input(kPage2));
    EXPECT_EQ(app.events("agent://render").size(), 2u);
    run_here(save_pending_render(*context));
    // With nothing pending any more, this second call must change nothing: still one app, one
    // version and a render count of 1.
    run_here(save_pending_render(*context));
    EXPECT_EQ(app_count(app), 1);
    EXPECT_EQ(app.store().get(conversation.current_app->id)->html, kPage2);
    EXPECT_EQ(app.store().versions(conversation.current_app->id)->versions.size(), 1u);
    EXPECT_EQ(context->record.row.renders, 1);
}

// A completed app is not overwritten. The save goes to a new app instead, the old one keeps
// kPage1, and the reason is written to stderr as one line.
TEST_F(ShowApp, ACompletedAppForksIntoANewAppWithTheChainedRequestAndSaysSo) {
    auto first = app.context(conversation);
    call(*first, "render_ui", render_input(kPage1));
    run_here(save_pending_render(*first));
    const std::int64_t old_id = conversation.current_app->id;
    ASSERT_TRUE(app.store().set_app_completed(old_id, true));

    // The spaces around the request are there to show that it is trimmed before being joined to
    // the earlier prompt with an arrow.
    conversation.requests.push_back("  add a lap button ");
    auto second = app.context(conversation);
    call(*second, "render_ui", render_input(kPage2));
    ::testing::internal::CaptureStderr();
    run_here(save_pending_render(*second));
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(conversation.current_app);
    EXPECT_NE(conversation.current_app->id, old_id);
    EXPECT_EQ(app.store().meta(conversation.current_app->id)->prompt,
              "a kitchen timer \u2192 add a lap button");
    EXPECT_EQ(app.store().get(old_id)->html, kPage1);
    // rfind with position 0 can only match at the start, so this is a prefix test; the newline
    // count below shows that nothing else was logged.
    EXPECT_EQ(log.rfind("moxalt: could not save app to the library: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(ShowApp, MissingHtmlIsRefused) {
    auto context = app.context(conversation);
    // Three ways to have no usable html: the key is absent, the text is only whitespace, or the
    // value is a number. All get the same answer, and no event may go out.
    for (const char* input : {R"({})", R"({"html": "  \n "})", R"({"html": 5})"})
        EXPECT_EQ(call(*context, "render_ui", json_of(input)), ToolAnswer::error("Missing `html`.")) << input;
    EXPECT_TRUE(app.event_names().empty());
}

// Window 0 is the main one, so window n lives at extra[n - 1]: target 2 changes extra[1]. The page
// goes out as a split event with index 2 rather than as a render, and because nothing is left to
// save, the later save creates no app.
TEST_F(ShowApp, ARequestFromWindowTwoFillsThatWindowAndSavesNoApp) {
    conversation.windows.extra = {Window{"One", "<p>1</p>", false}, Window{"Two", "<p>2</p>", false}};
    conversation.windows.tree = Node::make_split(
        SplitDir::Right, {34, 33, 33}, {Node::make_leaf(0), Node::make_leaf(1), Node::make_leaf(2)});
    auto context = app.context(conversation);
    context->target_window = 2;
    ToolAnswer answer = call(*context, "render_ui", render_input(kPage1));
    EXPECT_FALSE(answer.is_error) << answer.text;
    // Only the start of the answer is compared, so the text after it may change without breaking
    // the test.
    EXPECT_EQ(
        answer.text.rfind("The interface is now in window 2, the window the user chose, in place of what it "
                          "showed; window 0 is unchanged. ",
                          0),
        0u);
    EXPECT_EQ(conversation.windows.extra[1].html, kPage1);
    EXPECT_EQ(conversation.windows.extra[1].title, "Timer");
    EXPECT_TRUE(app.events("agent://render").empty());
    auto splits = app.events("agent://split");
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0].payload["index"], 2);
    run_here(save_pending_render(*context));
    EXPECT_EQ(app_count(app), 0);
    EXPECT_FALSE(conversation.current_app);
    EXPECT_FALSE(context->openui_program) << "a render into a chosen window leaves the program alone";
}

// Citations can arrive before there is an app to attach them to, so they wait on the context until
// the save has an id. They are cleared only once the store has accepted them.
TEST_F(ShowApp, CitationsSetBeforeTheFirstAppAreStoredWithItAndKeptWhenTheStoreFails) {
    auto context = app.context(conversation);
    context->pending_citations = R"([{"id":1,"title":"Source"}])";
    call(*context, "render_ui", render_input(kPage1));
    run_here(save_pending_render(*context));
    const std::int64_t id = conversation.current_app->id;
    EXPECT_EQ(app.store().app_citations(id).value(),
              std::optional<std::string>(R"([{"id":1,"title":"Source"}])"));
    EXPECT_FALSE(context->pending_citations);

    // The trigger fires only for updates that set the citations column, so writes to other columns
    // of apps are not stopped by it.
    app.exec(
        "CREATE TRIGGER refuse_citations BEFORE UPDATE OF citations ON apps "
        "BEGIN SELECT RAISE(ABORT, 'citations refused'); END;");
    context->pending_citations = R"([{"id":2}])";
    call(*context, "render_ui", render_input(kPage2));
    ::testing::internal::CaptureStderr();
    run_here(save_pending_render(*context));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // After the refused write the citations are still pending, so they are not lost, and the log
    // carries the store's own message.
    EXPECT_EQ(context->pending_citations, std::optional<std::string>(R"([{"id":2}])"));
    EXPECT_NE(log.find("moxalt: could not save the citations: "), std::string::npos) << log;
    EXPECT_NE(log.find("citations refused"), std::string::npos) << log;
}

// With no_save set, the page is still shown and the render still counted; just the library stays
// empty.
TEST_F(ShowApp, AQuietTurnShowsButSavesNothing) {
    auto context = app.context(conversation);
    context->no_save = true;
    call(*context, "render_ui", render_input(kPage1));
    run_here(save_pending_render(*context));
    EXPECT_EQ(app.events("agent://render").size(), 1u);
    EXPECT_EQ(context->record.row.renders, 1);
    EXPECT_EQ(app_count(app), 0);
}

// No tool call or separate save is needed here. The event title stays empty even though the page
// has a title element, while the saved app does take "Timer" from it.
TEST_F(ShowApp, APageFromTheFinalAnswerIsShownUntitledAndSavedAtOnce) {
    auto context = app.context(conversation);
    EXPECT_TRUE(run_here(show_and_save_app(*context, std::string(kPage1))));
    auto renders = app.events("agent://render");
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].payload["title"], "");
    ASSERT_TRUE(conversation.current_app);
    EXPECT_EQ(conversation.current_app->title, "Timer");
    EXPECT_EQ(context->record.row.app_id, conversation.current_app->id);
}

// Does not use the ShowApp fixture, since the app has to be built as a guest's. The refusal
// depends on whether an app is open, not on the tool itself.
TEST(ShowAppGuest, AGuestIsRefusedANewAppButKeepsChangingAnOpenOne) {
    AgentApp app(true);
    Conversation conversation;
    conversation.requests = {"a timer"};
    auto context = app.context(conversation);
    EXPECT_EQ(
        run_here(run_grant_tool(*context, "render_ui", render_input(kPage1))),
        ToolAnswer::error("Your account cannot create new apps. Open one from /discover to use or change it. "
                          "Tell the user so in one sentence."));
    // The direct path refuses as well, and does so before showing anything, so no event is sent by
    // either attempt.
    EXPECT_FALSE(run_here(show_and_save_app(*context, std::string(kPage1))));
    EXPECT_TRUE(app.event_names().empty());

    // Inserted straight into the store to stand for an app the guest opened. The same context then
    // accepts the render, because the open app is looked up at call time, and the save updates it
    // in place.
    const std::int64_t id =
        app.store().insert_app("a timer", "Timer", std::string(kPage1), "anthropic", "m", "en").value();
    conversation.current_app = CurrentApp{id, "Timer"};
    EXPECT_FALSE(run_here(run_grant_tool(*context, "render_ui", render_input(kPage2))).is_error);
    run_here(save_pending_render(*context));
    EXPECT_EQ(app.store().get(id)->html, kPage2);
    EXPECT_EQ(app.store().list_apps()->size(), 1u);
}

}  // namespace
}  // namespace brelin::testing
