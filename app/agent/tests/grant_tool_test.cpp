#include "app/agent/grant_tool.hpp"

#include <gtest/gtest.h>

#include "app/agent/agent_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"
#include "app/state.hpp"
#include "core/openui/openui_page.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin::testing {
namespace {

ToolAnswer call(TurnContext& context, std::string name, Json input) {
    return run_here(run_grant_tool(context, std::move(name), std::move(input)));
}

// Marks every text it masks; fails on demand.
class MarkingPrivacy : public PrivacyService {
  public:
    bool model_privacy_applies(std::string_view) override { return true; }
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        if (fail) return std::unexpected(std::string("the placeholders cannot be opened"));
        return "[masked] " + std::string(text);
    }
    bool fail = false;
};

struct InstalledPrivacy {
    std::shared_ptr<MarkingPrivacy> service = std::make_shared<MarkingPrivacy>();
    InstalledPrivacy() { install_privacy_service(service); }
    ~InstalledPrivacy() { install_privacy_service(nullptr); }
};

class GrantTool : public ::testing::Test {
  protected:
    AgentApp app;
    Conversation conversation;
    std::unique_ptr<TurnContext> context = app.context(conversation);
};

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

TEST_F(GrantTool, ACallIsListedOnceInFirstCallOrder) {
    context->record.tool_summary = ToolSummary{};
    for (const char* name : {"read_window", "split_ui", "read_window", "set_citations", "read_window"})
        call(*context, name, Json::object());
    EXPECT_EQ(context->record.tool_summary->called,
              (std::vector<std::string>{"read_window", "split_ui", "set_citations"}));
}

TEST_F(GrantTool, OnlyExactNamesAreTheTurnsOwnTheRestGoToTheAgentSideMasked) {
    InstalledPrivacy privacy;
    context->privacy_applies = true;
    struct Case {
        const char* name;
        ToolAnswer answer;
    };
    const Case cases[] = {
        {"set_citations", ToolAnswer::error("set_citations is not available in this build yet.")},
        {"request_tools", ToolAnswer::error("request_tools is not available in this build yet.")},
        {"Set_citations", ToolAnswer::error("[masked] Set_citations is not available in this build yet.")},
        {"find_tools ", ToolAnswer::error("[masked] find_tools  is not available in this build yet.")},
        {"RENDER_UI", ToolAnswer::error("[masked] RENDER_UI is not available in this build yet.")},
        {"render_ui", ToolAnswer::error("[masked] Missing `html`.")},
    };
    for (const Case& c : cases) EXPECT_EQ(call(*context, c.name, Json::object()), c.answer) << c.name;

    privacy.service->fail = true;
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
    EXPECT_FALSE(context->openui_program) << "the program stays not worked out";
    EXPECT_FALSE(context->pending_render);
    EXPECT_EQ(call(*context, "render_openui", json_of(R"({"code": "  ", "patch": "true"})")),
              ToolAnswer::error("Missing `code`."));
}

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

    ASSERT_FALSE(call(*context, "render_ui", json_of(R"({"html": "<p>plain</p>"})")).is_error);
    EXPECT_EQ(context->openui_program, OpenUiProgram(std::optional<std::string>()))
        << "a plain page leaves no program on screen";
    EXPECT_EQ(call(*context, "render_openui", json_of(R"({"code": "c = 3", "patch": true})")).is_error, true);
}

TEST_F(GrantTool, AFailedRenderLeavesTheProgramAsItWas) {
    context->openui_program = OpenUiProgram(std::optional<std::string>("root = Stack([])"));
    EXPECT_TRUE(call(*context, "render_ui", Json::object()).is_error);
    EXPECT_EQ(context->openui_program, OpenUiProgram(std::optional<std::string>("root = Stack([])")));
}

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
    conversation.like_apps = {named, 9999};
    struct Case {
        Json input;
        ToolAnswer answer;
    };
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

}  // namespace
}  // namespace brelin::testing
