/*
 * Runs the agent's tools that open, size, close and read the windows around the app, and the
 * direct opening of a saved app, over a real library with recorded events. A test puts windows and
 * a current app into the conversation, makes a call, and then compares the answer, the changed
 * conversation, the events and sometimes the stored app. The turn's context works on that same
 * conversation, so what a test sets between calls is what the next call sees. Window 0 is the app
 * itself and window n is `extra[n - 1]`, which the index checks rely on.
 */
#include "app/agent/agent_windows.hpp"

#include <gtest/gtest.h>

#include "app/agent/grant_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"
#include "app/state/state.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

// Takes the context from the test instead of making one, so several calls can belong to the same
// turn, such as a render followed by a read.
ToolAnswer call(TurnContext& context, std::string name, Json input) {
    return run_here(run_grant_tool(context, std::move(name), std::move(input)));
}

// A screen with `count` extra windows laid out by the screen model.
Windows screen_of(std::uint32_t count) {
    Windows windows = reset_windows();
    // Counting starts at 1 because 0 is the app, and the windows are added in order, each taking
    // the next free number. The titles W1, W2 and so on tell later which window was kept.
    for (std::uint32_t n = 1; n <= count; ++n) {
        std::string title = "W" + std::to_string(n);
        EXPECT_TRUE(
            show_in_window(windows, n, Window{title, "<p>" + title + "</p>", false}, std::nullopt, 4));
    }
    return windows;
}

class AgentWindows : public ::testing::Test {
  protected:
    AgentApp app;
    Conversation conversation;
    // Built from the two members above, so it has to stay declared after them.
    std::unique_ptr<TurnContext> context = app.context(conversation);
};

// The cases run on one screen that is never reset. Comparing it with the first copy after each
// case shows at once which input changed something.
TEST_F(AgentWindows, RefusedSplitsAnswerTheirTextAndChangeNothing) {
    conversation.windows = screen_of(1);
    const Windows before = conversation.windows;
    struct Case {
        const char* input;
        // Null means that only the refusal is checked and not its wording.
        const char* answer;
    };
    // Only window 1 is open. The case with window 2 and share 4 still complains about the share,
    // so the range is checked before the window is looked up. A share given as the text "50" is
    // refused too, and `beside` and `side` are refused when one comes without the other. Opening
    // window 3 would skip number 2.
    const Case cases[] = {
        {R"({"html": "<p>x</p>", "widths": [50, 50]})",
         "`widths` and `heights` are not used any more: place a window with `beside` + `side`, and size it "
         "with "
         "`share`."},
        {R"({"window": 1, "heights": [1]})",
         "`widths` and `heights` are not used any more: place a window with `beside` + `side`, and size it "
         "with "
         "`share`."},
        {R"({"window": 2, "share": 4})", "`share` must be a percentage from 5 to 95."},
        {R"({"window": 1, "share": "50"})", "`share` must be a percentage from 5 to 95."},
        {R"({"window": 1, "side": "left"})",
         "`beside` must be a window number (0 is the app) and goes with `side`."},
        {R"({"window": 1, "beside": -1, "side": "left"})",
         "`beside` must be a window number (0 is the app) and goes with `side`."},
        {R"({"window": 1, "beside": 0, "side": "sideways"})",
         "`side` must be right, left, below or above and goes with `beside`."},
        {R"({"window": 1, "beside": 0})",
         "`side` must be right, left, below or above and goes with `beside`."},
        {R"({"html": "<p>x</p>", "window": 3})", nullptr},
        {R"({"window": 1})",
         "Give `html` to open a window, `window` with `beside` + `side` to move it or with `share` to size "
         "it, or "
         "`close: true`."},
        {R"({"share": 40})",
         "Give `html` to open a window, `window` with `beside` + `side` to move it or with `share` to size "
         "it, or "
         "`close: true`."},
    };
    for (const Case& c : cases) {
        ToolAnswer answer = call(*context, "split_ui", json_of(c.input));
        EXPECT_TRUE(answer.is_error) << c.input;
        if (c.answer) {
            EXPECT_EQ(answer.text, c.answer) << c.input;
        }
        EXPECT_TRUE(same_screen(conversation.windows, before)) << c.input;
    }
    // Checked once after the loop, so it covers all the refusals together.
    EXPECT_TRUE(app.event_names().empty());
}

TEST_F(AgentWindows, HtmlWithoutAWindowOpensWindowOneAndAnnouncesIt) {
    ToolAnswer answer = call(*context, "split_ui", json_of(R"({"html": "<title>Notes</title><p>n</p>"})"));
    // The layout is described from the conversation after the call, so the answer has to show the
    // new state and not the one before.
    EXPECT_EQ(answer.text, "Window 1 is open. " + describe_windows(conversation.windows));
    ASSERT_EQ(conversation.windows.extra.size(), 1u);
    // The title is taken from the <title> element of the document.
    EXPECT_EQ(conversation.windows.extra[0].title, "Notes");
    EXPECT_FALSE(conversation.windows.extra[0].shell);
    auto splits = app.events("agent://split");
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0].payload["index"], 1);
    EXPECT_EQ(splits[0].payload["title"], "Notes");
    // Null because the page is plain HTML and not an app from the library; apps_open puts the
    // app's id here.
    EXPECT_TRUE(splits[0].payload["app"].is_null());
    EXPECT_TRUE(splits[0].payload.contains("tree"));
    // The HTML itself is kept in the page store under the id that the event carries.
    EXPECT_EQ(app.pages->find_widget_page(splits[0].payload["id"].get<std::string>()),
              std::string("<title>Notes</title><p>n</p>"));
}

// 95 is the upper end of the allowed range and still counts; the refusals above try 4, just under
// the lower end. A share without `html` only sizes the window, so the answer is the bare layout.
TEST_F(AgentWindows, AShareOf95IsTaken) {
    conversation.windows = screen_of(2);
    ToolAnswer answer = call(*context, "split_ui", json_of(R"({"window": 2, "share": 95})"));
    EXPECT_FALSE(answer.is_error) << answer.text;
    EXPECT_EQ(answer.text, describe_windows(conversation.windows));
    EXPECT_EQ(app.events("agent://split").size(), 1u);
}

TEST_F(AgentWindows, ClosingAllSendsOnlyCloseAll) {
    conversation.windows = screen_of(2);
    // `close` without a window number means all the extra windows.
    EXPECT_EQ(call(*context, "split_ui", json_of(R"({"close": true})")),
              ToolAnswer::ok("Every extra window is closed; only the app is on screen."));
    EXPECT_TRUE(conversation.windows.extra.empty());
    auto splits = app.events("agent://split");
    ASSERT_EQ(splits.size(), 1u);
    // Compared as whole text to show that no layout is sent along; closing a single window does
    // send it.
    EXPECT_EQ(to_json_text(splits[0].payload), R"({"close":"all","task":7})");
}

TEST_F(AgentWindows, ClosingOneWindowSendsTheLayoutWithIt) {
    conversation.windows = screen_of(2);
    ToolAnswer answer = call(*context, "split_ui", json_of(R"({"close": true, "window": 1})"));
    EXPECT_EQ(answer.text, "Window 1 is closed. " + describe_windows(conversation.windows));
    ASSERT_EQ(conversation.windows.extra.size(), 1u);
    // The windows behind a closed one move up: W2 was window 2 and is now window 1.
    EXPECT_EQ(conversation.windows.extra[0].title, "W2");
    auto splits = app.events("agent://split");
    ASSERT_EQ(splits.size(), 1u);
    // The event names the number the window had before the others moved up.
    EXPECT_EQ(splits[0].payload["close"], 1);
    EXPECT_TRUE(splits[0].payload.contains("columns"));
    // Only one extra window is left, so there is no window 4 to close.
    EXPECT_TRUE(call(*context, "split_ui", json_of(R"({"close": true, "window": 4})")).is_error);
}

TEST_F(AgentWindows, AppsOpenInWindowZeroMakesTheCurrentAppAndInWindowTwoKeepsIt) {
    const std::int64_t saved =
        app.store().insert_app("notes", "Notes", "<p>notes</p>", "anthropic", "m", "en").value();
    conversation.windows = screen_of(2);
    // An app other than the saved one, so it is plain whether a call kept or replaced the current
    // app.
    conversation.current_app = CurrentApp{99, "Other"};

    // Model input arrives as text: whole numbers read as unsigned.
    Json input = json_of(R"({"window": 2})");
    // The id is set from a signed 64-bit value while `window` was parsed from text, so the tool
    // has to accept both kinds of whole number.
    input["id"] = saved;
    ToolAnswer answer = call(*context, "apps_open", input);
    EXPECT_EQ(answer.text, "\"Notes\" is now in window 2. " + describe_windows(conversation.windows));
    // `extra[1]` is window 2: the app's page has taken the place of W2.
    EXPECT_EQ(conversation.windows.extra[1].html, "<p>notes</p>");
    EXPECT_EQ(conversation.current_app, (CurrentApp{99, "Other"}));

    // Parsed from text and not assigned as an int, so that the zero has the same number type as
    // real model input.
    input["window"] = json_of("0");
    EXPECT_EQ(call(*context, "apps_open", input), ToolAnswer::ok("\"Notes\" is now in window 0."));
    EXPECT_EQ(conversation.current_app, (CurrentApp{saved, "Notes"}));
    auto renders = app.events("agent://render");
    // Window 0 is announced with a render event and other windows with a split event, so one
    // render shows that the first call sent none.
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].payload["title"], "Notes");
    EXPECT_EQ(renders[0].payload["app"], saved);
    EXPECT_EQ(app.events("agent://split")[0].payload["app"], saved);
    EXPECT_EQ(conversation.windows.extra.size(), 2u) << "the app's own windows are not opened";
}

TEST_F(AgentWindows, AppsOpenRefusals) {
    struct Case {
        const char* input;
        const char* answer;
    };
    // An id has to be a whole number, so text and fractions count as missing. The test saves no
    // app, so the answer about window -1 shows that the window number is checked before the app is
    // looked up.
    const Case cases[] = {
        {R"({"id": "3"})", "Missing integer argument `id`."},
        {R"({"id": 1.5})", "Missing integer argument `id`."},
        {R"({"id": 4242})", "There is no app #4242 in the library."},
        {R"({"id": 1, "window": -1})",
         "`window` must be a window number: 0 for the app itself, 1, 2, … for the others."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(*context, "apps_open", json_of(c.input)), ToolAnswer::error(c.answer)) << c.input;
    app.apps->set_up = false;
    EXPECT_EQ(
        call(*context, "apps_open", json_of(R"({"id": 1})")),
        ToolAnswer::error("The App library connector is not set up. Ask the user to type /connectors to "
                          "configure it."));
    // A missing connector gets a different answer from one that is there but not set up.
    app.agent->apps = nullptr;
    EXPECT_EQ(call(*context, "apps_open", json_of(R"({"id": 1})")),
              ToolAnswer::error("apps_open is not available in this build yet."));
}

TEST_F(AgentWindows, SavedWindowsLeaveShellWindowsOut) {
    const std::int64_t id = app.store().insert_app("r", "App", "<p>app</p>", "anthropic", "m", "en").value();
    conversation.current_app = CurrentApp{id, "App"};
    conversation.windows = screen_of(3);
    // Marks W2 as a shell window, so the saved list has to close the gap and hold W1 and W3.
    conversation.windows.extra[1].shell = true;
    save_windows(app.state(), conversation);
    auto stored = app.store().get(id).value().windows;
    ASSERT_EQ(stored.extra.size(), 2u);
    EXPECT_EQ(stored.extra[0].title, "W1");
    EXPECT_EQ(stored.extra[1].title, "W3");
}

TEST_F(AgentWindows, AQuietOpenShowsTheAppButLinksSavesAndRecordsNothing) {
    const std::int64_t current =
        app.store().insert_app("r", "Base", "<p>base</p>", "anthropic", "m", "en").value();
    const std::int64_t prompt = app.store().log_prompt("/ws notes").value();
    conversation.current_app = CurrentApp{current, "Base"};
    conversation.current_prompt = prompt;
    conversation.windows = screen_of(1);
    // This app is handed over ready and never stored by the test, so what is shown comes from the
    // object and not from a library row.
    CachedApp notes{77, "Notes", "<p>notes</p>", {}};

    // The last argument makes the opening quiet. Window 2 is the next free number after W1.
    ASSERT_TRUE(open_app_in_window(app.state(), 7, conversation, notes, 2, "/ws notes", true));
    ASSERT_EQ(conversation.windows.extra.size(), 2u);
    EXPECT_TRUE(conversation.windows.extra[1].shell);
    EXPECT_TRUE(conversation.messages.empty());
    // Compares the whole list, so the order counts and any further event would fail the test.
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"agent://split", "agent://done"}));
    auto done = app.events("agent://done")[0].payload;
    // The page's text has curly quotation marks, while the message kept in the conversation by a
    // normal opening has straight ones.
    EXPECT_EQ(done["text"], "Opened \u201cNotes\u201d in window 2.");
    EXPECT_EQ(done["rendered"], true);
    // The conversation holds two windows by now, yet the stored app has none, so the quiet opening
    // did not write the layout.
    EXPECT_TRUE(app.store().get(current)->windows.extra.empty()) << "nothing saved";

    // An ordinary save afterwards writes W1 and leaves out the window that the quiet opening
    // marked as shell.
    save_windows(app.state(), conversation);
    EXPECT_EQ(app.store().get(current)->windows.extra.size(), 1u) << "the shell window is never saved";
}

TEST_F(AgentWindows, AnOpenTellsTheConversationWhatIsOnScreen) {
    const std::int64_t current =
        app.store().insert_app("r", "Base", "<p>base</p>", "anthropic", "m", "en").value();
    conversation.current_app = CurrentApp{current, "Base"};
    CachedApp notes{77, "Notes", "<p>notes</p>", {}};
    // An opening that is not quiet is written into the conversation as if the model had made it:
    // the second message is a split_ui call, the third its result and the fourth the closing text.
    // A later turn then knows what is on screen.
    ASSERT_TRUE(open_app_in_window(app.state(), 7, conversation, notes, 1, "open notes", false));
    ASSERT_EQ(conversation.messages.size(), 4u);
    const auto* call_block = conversation.messages[1].content[0].get_if<llm::ToolCall>();
    ASSERT_TRUE(call_block);
    // The id is made from the app's id and the window number, here 77 and 1.
    EXPECT_EQ(call_block->id, "toolu_library_window_77_1");
    EXPECT_EQ(call_block->name, "split_ui");
    EXPECT_EQ(call_block->input["window"], 1);
    const auto* result = conversation.messages[2].content[0].get_if<llm::ToolResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "Window 1 is on screen (a saved app, opened from the user's library). " +
                                   describe_windows(conversation.windows));
    EXPECT_EQ(conversation.messages[3].content[0].get_if<llm::AnswerBlock::Text>()->text,
              "Opened \"Notes\" in window 1.");
    // Unlike the quiet opening, this one stores the layout with the current app straight away.
    EXPECT_EQ(app.store().get(current)->windows.extra.size(), 1u);
    // With one window open, number 5 is beyond the next free one, so the opening reports false.
    EXPECT_FALSE(open_app_in_window(app.state(), 7, conversation, notes, 5, "open notes", false));
}

TEST_F(AgentWindows, ReadWindowGivesTheNewestPageOfWindowZero) {
    const std::int64_t id =
        app.store().insert_app("r", "Saved", "<p>saved</p>", "anthropic", "m", "en").value();
    conversation.current_app = CurrentApp{id, "Saved"};
    // Nothing has been rendered in this turn yet, so the page comes from the saved app.
    EXPECT_EQ(call(*context, "read_window", json_of(R"({"window": 0})")),
              ToolAnswer::ok("Window 0 (\"Saved\") shows this HTML document:\n\n<p>saved</p>"));
    // The rendered page takes precedence over the stored one in the next read, while the title
    // stays that of the current app.
    call(*context, "render_ui", json_of(R"({"html": "<p>fresh</p>"})"));
    EXPECT_EQ(call(*context, "read_window", json_of(R"({"window": 0})")),
              ToolAnswer::ok("Window 0 (\"Saved\") shows this HTML document:\n\n<p>fresh</p>"));
    // A missing `window` is an error and is not taken as 0.
    EXPECT_EQ(call(*context, "read_window", Json::object()),
              ToolAnswer::error("Give `window`: 0 for the app itself, 1, 2, … for the others."));
}

}  // namespace
}  // namespace brelin::testing
