/*
 * Drives the tool calls of one turn through `run_grant_tool` and compares whole answers, wording
 * included, since the answer text is what goes back to the model. The fixture's TurnContext sits
 * over a test app and a Conversation, and it carries the state that one call leaves for the next:
 * the program on screen, the page and citations waiting to be saved, the granted tools and the
 * turn's record. Tests prepare that state by hand, make one or more calls in order, then look at
 * the answer, the context and the events sent to the page. Two plain tests cover
 * `drop_dangling_message` and `user_message_texts`, which work on messages without a context.
 */
#include "app/agent/grant_tool.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/agent/agent_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"
#include "app/approval/approvals.hpp"
#include "app/state/state.hpp"
#include "core/openui/openui_page.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin::testing {
namespace {

// Blocks until the tool has its answer, so a test in which somebody must reply during the call
// needs a second thread for that person.
ToolAnswer call(TurnContext& context, std::string name, Json input) {
    return run_here(run_grant_tool(context, std::move(name), std::move(input)));
}

// Marks every text it masks; fails on demand.
class MarkingPrivacy : public PrivacyService {
  public:
    // Says yes for every address, so the model's own address plays no part in these tests. The
    // masking case also sets `privacy_applies` on the context.
    bool model_privacy_applies(std::string_view) override { return true; }
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        if (fail) return std::unexpected(std::string("the placeholders cannot be opened"));
        return "[masked] " + std::string(text);
    }
    // Checked before any text is marked. A test can flip it between calls, because the app's
    // services share this same object.
    bool fail = false;
};

// The order of the members matters: the context is built from the app and the conversation, so
// both come before it and are destroyed after it. The context works on this very conversation,
// which is why a test may still fill `like_apps` or `current_app` after the fixture is built.
class GrantTool : public ::testing::Test {
  protected:
    AgentApp app;
    Conversation conversation;
    std::unique_ptr<TurnContext> context = app.context(conversation);
};

// Input that could not be parsed arrives as an object with the single key `__invalid_json` holding
// the broken text. It is answered before the tool's name is looked at: even `no_such_tool` gets
// this message and not the one for an unknown tool.
TEST_F(GrantTool, InvalidJsonInputIsAnsweredWhateverTheTool) {
    for (const char* name :
         {"render_ui", "split_ui", "apps_open", "read_window", "export_png", "no_such_tool"}) {
        EXPECT_EQ(
            call(*context, name, json_of(R"({"__invalid_json": "{\"html\": \"<di"})")),
            ToolAnswer::error("INVALID_JSON: the tool input was not valid JSON (it may have been cut off). "
                              "Call the tool again with the complete input."))
            << name;
    }
    EXPECT_TRUE(app.event_names().empty());
}

// Five calls with three different names give three entries, placed by first use. The answers are
// ignored on purpose: `set_citations` fails on an empty object and is listed all the same, so the
// list tells what was called and not what succeeded.
TEST_F(GrantTool, ACallIsListedOnceInFirstCallOrder) {
    context->record.tool_summary = ToolSummary{};
    for (const char* name : {"read_window", "split_ui", "read_window", "set_citations", "read_window"})
        call(*context, name, Json::object());
    EXPECT_EQ(context->record.tool_summary->called,
              (std::vector<std::string>{"read_window", "split_ui", "set_citations"}));
}

// The `[masked]` mark shows which way a call went. Answers of the turn's own tools come back
// unmarked, while those from the agent side pass through `scrub_text`. A capital letter or a
// trailing space is enough to make a name a different one, and `render_ui`, though spelled
// exactly, belongs to the agent side too.
TEST_F(GrantTool, OnlyExactNamesAreTheTurnsOwnTheRestGoToTheAgentSideMasked) {
    auto privacy = std::make_shared<MarkingPrivacy>();
    app.state().services.privacy = privacy;
    context->privacy_applies = true;
    struct Case {
        const char* name;
        ToolAnswer answer;
    };
    const Case cases[] = {
        {"set_citations", ToolAnswer::error("`citations` must be a non-empty array.")},
        {"request_tools", ToolAnswer::error("Give the tools' names in `names`.")},
        {"Set_citations", ToolAnswer::error("[masked] Unknown tool `Set_citations`.")},
        {"find_tools ", ToolAnswer::error("[masked] Unknown tool `find_tools `.")},
        {"RENDER_UI", ToolAnswer::error("[masked] Unknown tool `RENDER_UI`.")},
        {"render_ui", ToolAnswer::error("[masked] Missing `html`.")},
    };
    for (const Case& c : cases) EXPECT_EQ(call(*context, c.name, Json::object()), c.answer) << c.name;

    // When masking fails, its error takes the place of the tool's answer, so no unmasked text goes
    // to the model.
    privacy->fail = true;
    EXPECT_EQ(call(*context, "read_window", Json::object()),
              ToolAnswer::error("the placeholders cannot be opened"));
}

TEST_F(GrantTool, APatchWithNoProgramOnScreenIsRefusedAndShowsNothing) {
    ToolAnswer answer =
        call(*context, "render_openui", json_of(R"({"title": "T", "code": "x = 1", "patch": true})"));
    EXPECT_EQ(answer,
              ToolAnswer::error(
                  "There is no OpenUI app on screen to patch. Send the whole program with `patch: false`."));
    EXPECT_TRUE(app.event_names().empty());
    // The optional has two levels. An empty outer one means nobody has worked out yet which
    // program is on screen; a filled one holding an empty text means it was worked out and there
    // is none. A refused patch must not turn the first state into the second.
    EXPECT_FALSE(context->openui_program) << "the program stays not worked out";
    EXPECT_FALSE(context->pending_render);
    // Code made of blanks counts as missing, here with `patch` sent as a string instead of a
    // boolean.
    EXPECT_EQ(call(*context, "render_openui", json_of(R"({"code": "  ", "patch": "true"})")),
              ToolAnswer::error("Missing `code`."));
}

// The stored program is trimmed, and a patch is put after it with one line break: `root =
// Stack([])\n` is kept without its end, then `b = 2` makes `root = Stack([])\nb = 2`. The waiting
// page must be built from this joined text, not from the patch alone.
TEST_F(GrantTool, ALaterPatchBuildsOnTheProgramRenderedInTheSameTurn) {
    ASSERT_FALSE(
        call(*context, "render_openui", json_of(R"({"title": "Counter", "code": "root = Stack([])\n"})"))
            .is_error);
    EXPECT_EQ(context->openui_program, OpenUiProgram(std::optional<std::string>("root = Stack([])")));
    EXPECT_EQ(app.openui->replays, 1);

    ASSERT_FALSE(
        call(*context, "render_openui", json_of(R"({"title": "Counter", "code": "b = 2", "patch": true})"))
            .is_error);
    EXPECT_EQ(app.openui->replays, 1) << "a worked-out program is not replayed";
    EXPECT_EQ(context->openui_program, OpenUiProgram(std::optional<std::string>("root = Stack([])\nb = 2")));
    ASSERT_TRUE(context->pending_render);
    EXPECT_EQ(context->pending_render->html, openui_page("Counter", "root = Stack([])\nb = 2"));

    // A plain page replaces the program with a worked-out "none", so the patch that follows is
    // refused although a program was rendered earlier in the turn.
    ASSERT_FALSE(call(*context, "render_ui", json_of(R"({"html": "<p>plain</p>"})")).is_error);
    EXPECT_EQ(context->openui_program, OpenUiProgram(std::optional<std::string>()))
        << "a plain page leaves no program on screen";
    EXPECT_EQ(call(*context, "render_openui", json_of(R"({"code": "c = 3", "patch": true})")).is_error, true);
}

// The call fails because `html` is missing. Had it cleared the program anyway, the next patch
// would be refused while the old app is still on screen.
TEST_F(GrantTool, AFailedRenderLeavesTheProgramAsItWas) {
    context->openui_program = OpenUiProgram(std::optional<std::string>("root = Stack([])"));
    EXPECT_TRUE(call(*context, "render_ui", Json::object()).is_error);
    EXPECT_EQ(context->openui_program, OpenUiProgram(std::optional<std::string>("root = Stack([])")));
}

// With a count of 4, five messages shrink to four and four stay as they are. Six also stay: two
// messages past the count are not a single dangling one, so nothing is cut.
TEST(DropDanglingMessage, RemovesOnlyTheOneMessageAfterTheCount) {
    for (auto [size, after] : {std::pair{5u, 4u}, std::pair{4u, 4u}, std::pair{6u, 6u}}) {
        Conversation conversation;
        for (unsigned i = 0; i < size; ++i)
            conversation.messages.push_back(
                {llm::MessageRole::User, {llm::AnswerBlock::text(std::to_string(i))}});
        drop_dangling_message(conversation, 4);
        EXPECT_EQ(conversation.messages.size(), after) << size;
    }
}

// Texts of one message are joined with a line break and the image between them leaves no gap. A
// tool result also travels under the user role, but it holds no text block and so adds no entry,
// not even an empty one.
TEST(UserMessageTexts, JoinsEachUserMessagesTextsAndSkipsTheRest) {
    std::vector<llm::ChatMessage> messages = {
        {llm::MessageRole::User,
         {llm::AnswerBlock::text("a"), llm::AnswerBlock::image("image/png", "AA"),
          llm::AnswerBlock::text("b")}},
        {llm::MessageRole::Assistant, {llm::AnswerBlock::text("answer")}},
        {llm::MessageRole::User, {llm::AnswerBlock::tool_result(llm::ToolResult{"t", "result", false})}},
        {llm::MessageRole::User, {llm::AnswerBlock::text("c")}},
    };
    EXPECT_EQ(user_message_texts(messages), (std::vector<std::string>{"a\nb", "c"}));
}

TEST_F(GrantTool, ReadReferenceAppReadsOnlyAppsNamedWithLikeApp) {
    const std::int64_t named =
        app.store().insert_app("a clock", "Clock", "<p>tick</p>", "local", "llama3", "en").value();
    const std::int64_t other =
        app.store().insert_app("a timer", "Timer", "<p>t</p>", "local", "llama3", "en").value();
    // 9999 is named here but was not inserted, which separates the two refusals: `other` exists in
    // the library and is refused for not being named, while 9999 passes that check and is then not
    // found.
    conversation.like_apps = {named, 9999};
    struct Case {
        Json input;
        ToolAnswer answer;
    };
    // The page `<p>tick</p>` has 11 characters, so offset 3 skips `<p>` and offset 11 is already
    // past the last one. A negative offset reads from the start. An id sent as a string is not
    // converted: it counts as -1, which was not named.
    const Case cases[] = {
        {Json{{"id", named}, {"offset", 0}}, ToolAnswer::ok("<p>tick</p>")},
        {Json{{"id", named}, {"offset", -5}}, ToolAnswer::ok("<p>tick</p>")},
        {Json{{"id", named}, {"offset", 11}}, ToolAnswer::ok("The page has no more than 11 characters.")},
        {Json{{"id", named}, {"offset", 3}}, ToolAnswer::ok("tick</p>")},
        {Json{{"id", other}, {"offset", 0}},
         ToolAnswer::error("App " + std::to_string(other) +
                           " was not named with /like-app in this conversation.")},
        {Json{{"id", std::to_string(named)}, {"offset", 0}},
         ToolAnswer::error("App -1 was not named with /like-app in this conversation.")},
        {Json{{"id", 9999}, {"offset", 0}}, ToolAnswer::error("App 9999 is no longer in the library.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(*context, "read_reference_app", c.input), c.answer) << c.input.dump();
}

llm::ToolDef held(std::string name) {
    llm::ToolDef tool;
    tool.name = std::move(name);
    tool.description = "Does it.";
    return tool;
}

// The request for tools blocks until the card is settled, so the denial has to come from another
// thread, started beforehand. That thread sleeps 60 ms after it sees the card, which gives
// `wait_ms` a known lower bound.
TEST_F(GrantTool, RunCommandAsksThePersonWithACardAndTheWaitIsTheirs) {
    context->grants.held_back = {held("run_command"), held("read_file")};
    // The list of requests is optional in the record; creating it empty lets the call add its
    // entry.
    context->record.row.tool_requests.emplace();
    const std::int64_t waited_before = context->record.row.wait_ms;
    std::thread person([&] {
        std::optional<PageEvent> card = app.desktop->wait_for("approval://request");
        ASSERT_TRUE(card);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        resolve_approval(app.state(), card->payload["id"].get<std::string>(), Decision::Deny);
    });
    const ToolAnswer answer =
        call(*context, "request_tools",
             json_of(R"({"names": ["run_command", "read_file"], "reason": " to run tests "})"));
    person.join();
    EXPECT_EQ(answer,
              ToolAnswer::ok("The user did not allow `run_command` for this request.\nAdded `read_file`."));
    const std::vector<PageEvent> cards = app.events("approval://request");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].payload["title"], "Give the model a tool");
    EXPECT_EQ(cards[0].payload["origin"], "agent");
    EXPECT_EQ(cards[0].payload["session_label"], "");
    EXPECT_EQ(
        cards[0].payload["detail"],
        "The model asks for run_command, which it was not given for this request.\n\nThe model says: to run "
        "tests\n\nAllowing it only lets the model ask: each command it runs still needs your approval.");
    EXPECT_GE(context->record.row.wait_ms - waited_before, 60) << "the person's wait";
    ASSERT_TRUE(context->record.row.tool_requests);
    // Both names were asked for in one call and share one entry. Its outcome is "granted" because
    // `read_file` was added, even though `run_command` was denied; `grants.granted` tells the two
    // apart.
    ASSERT_EQ(context->record.row.tool_requests->size(), 1u);
    EXPECT_EQ((*context->record.row.tool_requests)[0]["outcome"], "granted");
    EXPECT_EQ(context->grants.granted, std::vector<std::string>{"read_file"});
    EXPECT_TRUE(app.events("approval://request").size() == 1u) << "one card only";
}

// Having no clarifier is answered as a normal result that points to `request_tools`, not as an
// error. The attempt is still recorded, with the reason nothing was added.
TEST_F(GrantTool, FindToolsWithoutAClarifierAddsNothing) {
    context->grants.held_back = {held("read_file")};
    context->record.row.tool_requests.emplace();
    EXPECT_EQ(
        call(*context, "find_tools", json_of(R"({"purpose": "read a file"})")),
        ToolAnswer::ok("Tools cannot be looked up by purpose now. If you know a tool's exact name, ask for "
                       "it with request_tools."));
    ASSERT_EQ(context->record.row.tool_requests->size(), 1u);
    EXPECT_EQ((*context->record.row.tool_requests)[0]["why"], "no prompt clarifier: nothing is added");
}

TEST_F(GrantTool, CitationsGoWithTheAppNowOrWithThePageWaitingToBeSaved) {
    const std::int64_t id =
        app.store().insert_app("a report", "Report", "<p>r</p>", "local", "llama3", "en").value();
    conversation.current_app = CurrentApp{id, "Report"};
    // Given in the order 2, 1 and stored as 1, 2: the list is sorted by id before it is written.
    const Json two = json_of(R"({"citations": [{"id": 2, "title": "B", "claim": "b"}, {"id": 1, "title": "A",
        "claim": "a"}]})");
    EXPECT_EQ(call(*context, "set_citations", two), ToolAnswer::ok("2 citations recorded with the app."));
    EXPECT_EQ(app.store().app_citations(id).value().value_or(""),
              R"([{"id":1,"title":"A","claim":"a"},{"id":2,"title":"B","claim":"b"}])")
        << "no page waiting: stored with the current app at once";

    // A failing call changes nothing; a later list replaces the earlier one once its page is saved.
    EXPECT_TRUE(call(*context, "set_citations", json_of(R"({"citations": []})")).is_error);
    // From here on a page waits to be saved, so the new list goes to `pending_citations` and the
    // stored app keeps the citations that match its present page.
    context->pending_render = PendingRender{"Report", "<p>r2</p>"};
    EXPECT_EQ(
        call(*context, "set_citations", json_of(R"({"citations": [{"id": 3, "title": "C", "claim": "c"}]})")),
        ToolAnswer::ok("1 citations recorded with the app."));
    EXPECT_EQ(app.store().app_citations(id).value().value_or(""),
              R"([{"id":1,"title":"A","claim":"a"},{"id":2,"title":"B","claim":"b"}])")
        << "kept until the page is saved";
    EXPECT_EQ(context->pending_citations,
              std::optional<std::string>(R"([{"id":3,"title":"C","claim":"c"}])"));
    // An entry without title and claim fails the whole call, and the list already waiting stays in
    // place.
    EXPECT_TRUE(call(*context, "set_citations", json_of(R"({"citations": [{"id": 1}]})")).is_error);
    EXPECT_EQ(context->pending_citations,
              std::optional<std::string>(R"([{"id":3,"title":"C","claim":"c"}])"));
}

}  // namespace
}  // namespace brelin::testing
