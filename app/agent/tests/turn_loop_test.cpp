// The turn loop through the real entry, with a scripted model: the stream to the page, the statistics row,
// the step limit, refusals, failures for length, cut-off answers, "/like-app" choices, the tools review and
// the library cache.

#include <gtest/gtest.h>

#include <functional>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/agent/turn_services.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/tests/fake_screen.hpp"
#include "core/agent/fit.hpp"
#include "core/llm/tests/model_test_support.hpp"
#include "core/llm/tool_switches.hpp"
#include "core/prompts/saved.hpp"
#include "core/tools/catalogue.hpp"
#include "core/tools/offer.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

using llm::AnswerBlock;

// Sends a request and waits for its turn to end.
void run_request(TurnApp& turns, std::uint64_t task, OrderedJson args) {
    // The command answers once the request is accepted, while the turn runs on the runtime's
    // threads. Events, rows and recorded calls are complete only after the wait. A request that is
    // not accepted fails here with its own error text.
    Answer sent = turns.call("send_message", std::move(args));
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(turns.wait_turn_end(task));
}

// Labels come in the order the page received them and repeats are kept, so a test can check that a
// label was not sent twice.
std::vector<std::string> labels(RecordingDesktop& desktop) {
    std::vector<std::string> out;
    for (const PageEvent& event : desktop.named("agent://activity")) out.push_back(event.payload["label"]);
    return out;
}

// Sends a request of task 1 and waits for the review it asks the person for.
std::optional<PageEvent> review_asked(TurnApp& turns, std::string_view event) {
    // The answer is scripted before the request, since the model may be called as soon as the
    // review is resolved. The checks here are EXPECT because ASSERT needs a function that returns
    // void; callers assert on the returned event instead.
    turns.model->push(ScriptedCall::answer("ok"));
    EXPECT_TRUE(turns.call("send_message", send_args(1, "a chart")).ok());
    std::optional<PageEvent> review = turns.desktop->wait_for(event);
    if (review) EXPECT_EQ(review->payload["task"], 1);
    return review;
}

// Call this after the turn has ended: `try_lock` does not wait, and the conversation is reached
// through the lock. An empty result can mean an empty conversation or a lock that was not free,
// and the EXPECT tells the two apart. The messages are copied, so they stay valid once the lock is
// released.
std::vector<llm::ChatMessage> conversation_of(TurnApp& turns, std::uint64_t task) {
    auto state = task_state(*turns.app.state, task);
    auto lock = state->task_lock.try_lock();
    EXPECT_TRUE(lock);
    return lock ? state->conversation(*lock).messages : std::vector<llm::ChatMessage>{};
}

TEST(TurnLoop, ARequestStreamsToThePageAndFillsItsRow) {
    // A large window, so the output limit is its cap; a local model's default window would lower it.
    Config config = local_model_config();
    config.providers["local"].context_windows["llama3"] = 200000;
    TurnApp turns(config);
    ScriptedCall call;
    // The second Thinking piece and the empty text are there to be swallowed: five pieces must
    // give one activity label and two deltas.
    call.pieces = {ScriptedCall::Thinking{}, ScriptedCall::Thinking{}, std::string("Hello"), std::string(""),
                   std::string(" there")};
    // The first two usage figures are the input and output tokens the row must hold, 120 and 30.
    call.result =
        llm::ModelAnswer{llm::StopReason::end_turn(), {AnswerBlock::text("Hello there")}, {120, 30, 5, 0}};
    turns.model->push(std::move(call));
    run_request(turns, 1, send_args(1, "say hello"));

    std::vector<std::string> deltas;
    for (const PageEvent& event : turns.desktop->named("agent://delta"))
        deltas.push_back(event.payload["text"]);
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", " there"}));
    EXPECT_EQ(labels(*turns.desktop), (std::vector<std::string>{"Thinking…"}))
        << "the loop sent it; no repeat";
    auto done = turns.desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["text"], "Hello there");
    // No tool drew an app in this turn, so the page is told that the text is the whole answer.
    EXPECT_EQ(done[0].payload["rendered"], false);
    EXPECT_EQ(done[0].payload["task"], 1);

    auto calls = turns.model->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(std::ranges::find(calls[0].tools, "render_ui"), calls[0].tools.end());
    EXPECT_EQ(std::ranges::find(calls[0].tools, "run_command"), calls[0].tools.end())
        << "switched off by default";
    EXPECT_FALSE(calls[0].system.empty());
    EXPECT_EQ(calls[0].max_tokens, 64000u);

    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].steps, 1);
    EXPECT_EQ(rows[0].input_tokens, 120);
    EXPECT_EQ(rows[0].output_tokens, 30);
    // Only its presence is checked, as the time differs from run to run.
    EXPECT_TRUE(rows[0].first_token_ms);
    EXPECT_EQ(rows[0].system_prompt, "compact");
    ASSERT_TRUE(rows[0].prompt_hash);
    // The length is fixed but the value is not compared, so the prompt's wording can change
    // without touching this test.
    EXPECT_EQ(rows[0].prompt_hash->size(), 16u);
    ASSERT_TRUE(rows[0].tools_offered);
    // The search includes the JSON quotes, so a longer tool name that merely contains `render_ui`
    // does not match.
    EXPECT_NE(rows[0].tools_offered->find("\"render_ui\""), std::string::npos);
    EXPECT_EQ(rows[0].source, "model");
}

TEST(TurnLoop, AToolCallingModelStopsAtTheStepLimit) {
    Config config = local_model_config();
    config.providers["local"].max_steps = 3;
    TurnApp turns(config);
    // One script more than the limit of 3: a loop that ran on would find a fourth answer and the
    // count of calls below would show it.
    for (int i = 0; i < 4; ++i)
        turns.model->push(
            ScriptedCall::tools({{"call_" + std::to_string(i), "look_around", {{"path", "."}}}}));
    run_request(turns, 1, send_args(1, "look around"));

    auto error = turns.desktop->named("agent://error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].payload["message"], "Stopped after too many steps.");
    EXPECT_EQ(turns.model->calls().size(), 3u);
    // The turn ended with an error, yet its messages stay, because tool results had already been
    // added. They end with results and not with an unanswered tool call.
    auto messages = conversation_of(turns, 1);
    ASSERT_FALSE(messages.empty());
    const auto* last = messages.back().content.at(0).get_if<llm::ToolResult>();
    ASSERT_NE(last, nullptr) << "the conversation ends with the last tool results";
    // An unknown tool does not end the turn. The model gets an error result and may try something
    // else, which is why the step limit is what stops this one.
    EXPECT_EQ(last->content, "There is no tool named `look_around` here.") << "never offered, never run";
    EXPECT_TRUE(last->is_error);
    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "error");
    EXPECT_EQ(rows[0].steps, 3);
    // Calls that were refused are counted as well.
    EXPECT_EQ(rows[0].tool_calls, 3);
    // Each of the three calls must have shown a label; either wording is accepted, so the two
    // counts are added up.
    EXPECT_EQ(
        std::ranges::count(labels(*turns.desktop), std::string("Working…")) +
            std::ranges::count(labels(*turns.desktop), std::string(tools::tool_status_text("list_dir"))),
        3);
}

TEST(TurnLoop, StepLimitsOfTheProviderSetting) {
    // A limit of 0 still lets the model be called once, and an unset limit stands for 30 calls.
    struct Case {
        std::optional<std::uint64_t> max_steps;
        std::size_t calls;
    } cases[] = {{0, 1}, {std::nullopt, 30}};
    for (const Case& c : cases) {
        Config config = local_model_config();
        config.providers["local"].max_steps = c.max_steps;
        TurnApp turns(config);
        // With 31 scripts there is one more than the largest expected count, so it is the limit
        // and not an empty script that ends the turn.
        for (int i = 0; i < 31; ++i)
            turns.model->push(
                ScriptedCall::tools({{"c" + std::to_string(i), "look_around", {{"path", "."}}}}));
        run_request(turns, 1, send_args(1, "go"));
        EXPECT_EQ(turns.model->calls().size(), c.calls);
    }
}

TEST(TurnLoop, RefusalsFailuresAndCutOffAnswers) {
    struct Case {
        std::string name;
        std::vector<ScriptedCall> script;
        std::string message;
        std::string outcome;
        // Tells whether the conversation still has messages after the failure. A request that got
        // nowhere is taken out again; one that already has tool results stays.
        bool keeps_request;
    };
    std::vector<Case> cases;
    cases.push_back({"a refusal with a text",
                     {ScriptedCall::stop(llm::StopReason::refusal("policy"))},
                     "The model declined this request (policy).",
                     "refused",
                     false});
    // With no reason given, the brackets are left out too.
    cases.push_back({"a refusal without a text",
                     {ScriptedCall::stop(llm::StopReason::refusal(""))},
                     "The model declined this request.",
                     "refused",
                     false});
    cases.push_back({"a failure",
                     {ScriptedCall::failure("The provider is overloaded.")},
                     "The provider is overloaded.",
                     "error",
                     false});
    // The first call completes a tool step and the second fails. The request, the tool call and
    // its result then remain in the conversation for the next request.
    cases.push_back(
        {"a failure after tool results",
         {ScriptedCall::tools({{"t1", "look_around", {{"path", "."}}}}), ScriptedCall::failure("Gone.")},
         "Gone.",
         "error",
         true});
    // `stop` scripts no stream events, so the piece is added by hand: the page has already
    // received "partial" when the answer turns out to be cut off, and the turn must still end as
    // an error.
    ScriptedCall cut = ScriptedCall::stop(llm::StopReason::cut_off(), "partial");
    cut.pieces = {std::string("partial")};
    cases.push_back({"a cut-off answer", {cut}, std::string(llm::kCutOffText), "error", false});
    // The cases are taken by mutable reference because their scripts are moved into the model. A
    // new TurnApp per case keeps the events and rows of one from being counted in another.
    for (Case& c : cases) {
        TurnApp turns;
        for (ScriptedCall& call : c.script) turns.model->push(std::move(call));
        run_request(turns, 1, send_args(1, "please"));
        auto error = turns.desktop->named("agent://error");
        ASSERT_EQ(error.size(), 1u) << c.name;
        EXPECT_EQ(error[0].payload["message"], c.message) << c.name;
        EXPECT_EQ(turns.turn_rows().at(0).outcome, c.outcome) << c.name;
        // Both sides are negated views of the same fact: for a refusal the conversation is empty
        // and `keeps_request` is false, so true equals true.
        EXPECT_EQ(conversation_of(turns, 1).empty(), !c.keeps_request) << c.name;
    }
}

TEST(TurnLoop, TwoLengthRefusalsEndWithTheTooLongTextAfterAHalvedRetry) {
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    Config config = local_model_config();
    // The window is set to 4000, but the budgets expected below are worked out from 8192, so the
    // small setting is not what the turn reckons with.
    config.providers["local"].context_windows["llama3"] = 4000;
    TurnApp turns(config);
    turns.app.state->services.debug_sink = debug;
    // The two messages differ in the capital P, so both spellings must be recognised as a refusal
    // for length. The first leads to a retry, the second to the final error.
    turns.model->push(ScriptedCall::failure("HTTP 400: prompt is too long"));
    turns.model->push(ScriptedCall::failure("HTTP 400: Prompt is too long"));
    run_request(turns, 1, send_args(1, "a big one " + std::string(30000, 'x')));

    auto error = turns.desktop->named("agent://error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].payload["message"], std::string(agent::kConversationTooLong));
    auto calls = turns.model->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(turns.turn_rows().at(0).steps, 1) << "the retry is the same step";

    // The recorded call holds tool names only, while the estimate needs full definitions, so these
    // are looked up again in the catalogue.
    std::vector<llm::ToolDef> offered;
    for (const llm::ToolDef& tool : tools::tool_definitions())
        if (std::ranges::find(calls[0].tools, tool.name) != calls[0].tools.end()) offered.push_back(tool);
    // A name missing from the catalogue would make the estimate too low; this stops the test
    // before it compares budgets built on it.
    ASSERT_EQ(offered.size(), calls[0].tools.size());
    const std::uint64_t tools_estimate = llm::estimate_context_tokens(0, offered);
    auto context = debug->of_kind("event:context");
    // One context event per model call. The `true` passed for the second one asks for the halved
    // budget of the retry.
    ASSERT_EQ(context.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(context[0].a)["budget"],
              agent::context_budget(8192, tools_estimate, false).budget);
    EXPECT_EQ(nlohmann::json::parse(context[1].a)["budget"],
              agent::context_budget(8192, tools_estimate, true).budget);
    // Neither attempt produced an answer, so the oversized request must not stay behind and make
    // the next one too long again.
    EXPECT_TRUE(conversation_of(turns, 1).empty());
}

TEST(TurnLoop, ACancelledToolCallIsRepairedAtTheNextRequest) {
    TurnApp turns;
    turns.model->push(ScriptedCall::answer("first"));
    run_request(turns, 1, send_args(1, "one"));
    {
        // The lock lives in this inner block so that it is released before the next request, which
        // needs the conversation itself.
        auto state = task_state(*turns.app.state, 1);
        auto lock = state->task_lock.try_lock();
        ASSERT_TRUE(lock);
        // An assistant message with a tool call and no result after it stands for what a cancel
        // leaves behind. Its id, "dangling", is what the repair has to answer.
        state->conversation(*lock).messages.push_back(
            {llm::MessageRole::Assistant,
             {AnswerBlock::tool_call({"dangling", "look_around", {{"path", "."}}})}});
    }
    turns.model->push(ScriptedCall::answer("second"));
    run_request(turns, 1, send_args(1, "two"));
    // The messages are copied on purpose: `calls()` returns a temporary, and a reference into it
    // would not outlive this statement.
    auto sent = turns.model->calls().at(1).messages;
    const auto& repaired = sent.back();
    // The repair and the new request share one user message. The missing result comes first,
    // directly after the call it answers, and the text "two" comes last.
    ASSERT_EQ(repaired.role, llm::MessageRole::User);
    EXPECT_EQ(repaired.content.at(0), AnswerBlock::tool_result({"dangling", "Cancelled by the user.", true}));
    EXPECT_EQ(repaired.content.back(), AnswerBlock::text("two"));
}

TEST(TurnLoop, AnAmbiguousLikeAppNameOffersAtMostFiveApps) {
    TurnApp turns;
    // Six titles, "Timer 0" to "Timer 5", match "timer", one more than may be offered.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(turns.app.store->insert_app("a timer " + std::to_string(i), "Timer " + std::to_string(i),
                                                "<p>t</p>", "local", "llama3", "en"));
    turns.model->push(ScriptedCall::answer("Built like it."));
    OrderedJson args = send_args(1, "a clock like my timer");
    args["likeApps"] = OrderedJson::array({"timer"});
    args["skipCache"] = true;  // the saved timers would also be offered from the library
    // The plain call is used here because the turn pauses for the choice; waiting for its end
    // before answering would run into the time limit.
    ASSERT_TRUE(turns.call("send_message", args).ok());
    auto choose = turns.desktop->wait_for("agent://choose");
    ASSERT_TRUE(choose);
    EXPECT_EQ(choose->payload["options"].size(), 5u);
    EXPECT_EQ(choose->payload["like"], "timer");
    // The third option is picked so that a turn that just took the first match would fail. The id
    // comes from the event, so the test does not depend on the order of the options.
    const std::int64_t picked = choose->payload["options"][2]["id"];
    Answer resolved = turns.call("resolve_choice", {{"id", choose->payload["id"]}, {"appId", picked}});
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    ASSERT_TRUE(turns.wait_turn_end(1));
    ASSERT_TRUE(turns.desktop->wait_for("agent://done"));
    auto sent = turns.model->calls().at(0);
    // Naming an app to build like also brings in the tool that reads it.
    EXPECT_NE(std::ranges::find(sent.tools, "read_reference_app"), sent.tools.end());
    const auto* text = sent.messages.back().content.back().get_if<AnswerBlock::Text>();
    ASSERT_NE(text, nullptr);
    // The closing quote is part of the search, so id 1 cannot be mistaken for 10. The reference
    // travels in the last text of the request itself.
    EXPECT_NE(text->text.find("<reference_app id=\"" + std::to_string(picked) + "\""), std::string::npos);
}

TEST(TurnLoop, AnUnknownLikeAppNameEndsTheTurn) {
    TurnApp turns;
    OrderedJson args = send_args(1, "like nothing");
    // The library is empty, so no name can match.
    args["likeApps"] = OrderedJson::array({"weather"});
    run_request(turns, 1, args);
    auto error = turns.desktop->named("agent://error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].payload["message"],
              "No saved app matches \"weather\". Type /like-app and a space to see your apps.");
    // The name is resolved before the model is asked. A call would be recorded even without a
    // script, so an empty list proves that none was made.
    EXPECT_TRUE(turns.model->calls().empty());
}

TEST(TurnLoop, WithReviewsOnTheToolsReviewIsAsked) {
    TurnApp turns;
    turns.app.store->meta_set("model_tools_review", "1");
    auto review = review_asked(turns, "agent://tools-review");
    ASSERT_TRUE(review);
    EXPECT_NE(std::ranges::find(review->payload["selected"], "render_ui"), review->payload["selected"].end());
    // The answer is the full list of tools to keep, not a change to the preselection: naming
    // `render_openui` alone turns off `render_ui` and the others that were selected.
    ASSERT_TRUE(turns
                    .call("resolve_tool_review",
                          {{"id", review->payload["id"]}, {"on", OrderedJson::array({"render_openui"})}})
                    .ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
    ASSERT_TRUE(turns.desktop->wait_for("agent://done"));
    // The whole list is compared, in order. The grant tools were not in the person's answer; they
    // are added because tools are now held back.
    EXPECT_EQ(turns.model->calls().at(0).tools,
              (std::vector<std::string>{"render_openui", "request_tools", "find_tools"}))
        << "the tools left off stay within reach of the grant tools";
}

// The person's choice of render tool: exactly one stays, the one turned on when both are.
TEST(TurnLoop, AToolsReviewKeepsExactlyOneRenderTool) {
    struct Case {
        std::string name;
        // The render tools the person leaves on; the two fields after it name the one the model
        // must get and the one it must not.
        std::vector<std::string> render_on;
        std::string kept;
        std::string dropped;
    };
    // In the case "neither" the answer has no render tool at all, and `render_ui`, the one offered
    // before the review, comes back so that the model can still draw.
    const std::vector<Case> cases = {
        {"both, with render_ui offered before", {"render_ui", "render_openui"}, "render_openui", "render_ui"},
        {"neither", {}, "render_ui", "render_openui"},
        {"render_ui alone", {"render_ui"}, "render_ui", "render_openui"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnApp turns;
        turns.app.store->meta_set("model_tools_review", "1");
        auto review = review_asked(turns, "agent://tools-review");
        ASSERT_TRUE(review);
        EXPECT_TRUE(review->payload["said"].is_object());
        OrderedJson on = OrderedJson::array();
        // Some tool that does not render is kept on in each case. It keeps the answer from being
        // empty in the case "neither" and shows that the render rule leaves the other tools alone.
        std::string other;
        for (const auto& name : review->payload["selected"])
            if (name != "render_ui" && name != "render_openui" && other.empty())
                other = name.get<std::string>();
        ASSERT_FALSE(other.empty());
        on.push_back(other);
        for (const std::string& render : c.render_on) on.push_back(render);
        ASSERT_TRUE(turns.call("resolve_tool_review", {{"id", review->payload["id"]}, {"on", on}}).ok());
        ASSERT_TRUE(turns.wait_turn_end(1));
        ASSERT_TRUE(turns.desktop->wait_for("agent://done"));
        // Which render tool is in force is read from what the model was really sent, not from the
        // review.
        const std::vector<std::string> tools = turns.model->calls().at(0).tools;
        EXPECT_NE(std::ranges::find(tools, c.kept), tools.end());
        EXPECT_EQ(std::ranges::find(tools, c.dropped), tools.end());
        EXPECT_NE(std::ranges::find(tools, other), tools.end());
    }
}

TEST(TurnLoop, AFinalAnswerTellsWhyItStopped) {
    struct Case {
        llm::StopReason stop;
        std::string done;
    };
    // The reason is added after a blank line. An unnamed reason adds nothing, so its text is the
    // same as that of a normal end.
    const Case cases[] = {
        {llm::StopReason::max_tokens(), "partial\n\n(The response hit the output limit and was cut short.)"},
        {llm::StopReason::other("content filter"), "partial\n\n(Stopped: content filter.)"},
        {llm::StopReason::other(""), "partial"},
        {llm::StopReason::end_turn(), "partial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        TurnApp turns;
        // The line break and spaces in front are there to be trimmed: "\n  partial" has to reach
        // the page as "partial".
        turns.model->push(ScriptedCall::stop(c.stop, "\n  partial"));
        run_request(turns, 1, send_args(1, "a long story"));
        auto done = turns.desktop->named("agent://done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].payload["text"], c.done);
        // Hitting the output limit still counts as an answer, unlike the cut-off stop, which ends
        // the turn as an error.
        EXPECT_EQ(turns.turn_rows().at(0).outcome, "ok");
    }
}

// An OpenUI app on screen settles the route, brings the OpenUI render tool in place of render_ui, and its
// program leads the preview of a patch.
TEST(TurnLoop, AnOpenUiProgramOnScreenCarriesIntoTheNextRequest) {
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    TurnApp turns;
    turns.app.state->services.debug_sink = debug;
    // The OpenUI prompt chosen in the library offers render_openui from the first request on.
    ASSERT_TRUE(prompts::set_active_prompt(prompts::prompts_dir(), "openui"));
    // The first request takes two model calls, the tool call and the closing text. The call of the
    // second request is therefore at index 2 further down.
    turns.model->push(ScriptedCall::tools(
        {{"o1", "render_openui", {{"title", "Sign up"}, {"code", "root = Stack([a])"}}}}));
    turns.model->push(ScriptedCall::answer("Here it is."));
    run_request(turns, 1, send_args(1, "a sign-up form"));
    ASSERT_EQ(turns.desktop->named("agent://render").size(), 1u);

    // The tool is only streamed here; the final answer is plain text. The test thus looks at the
    // preview made from incoming input, not at a finished render.
    ScriptedCall patch = ScriptedCall::answer("Added.");
    // The input breaks off inside the "code" string, as it does in mid-stream, so the preview has
    // to read JSON that is not closed yet.
    patch.pieces = {
        ScriptedCall::ToolStart{"render_openui"},
        ScriptedCall::ToolInput{"render_openui", R"({"title": "Sign up", "patch": true, "code": "b = 2)"}};
    turns.model->push(std::move(patch));
    run_request(turns, 1, send_args(1, "add a field"));

    const RecordedCall second = turns.model->calls().at(2);
    EXPECT_NE(std::ranges::find(second.tools, "render_openui"), second.tools.end());
    EXPECT_EQ(std::ranges::find(second.tools, "render_ui"), second.tools.end());
    auto previews = turns.desktop->named("agent://openui");
    // The first request streamed no tool input, so the single preview belongs to the patch.
    ASSERT_EQ(previews.size(), 1u);
    // The patch line "b = 2" is put after the program on screen, "root = Stack([a])", with a line
    // break between them.
    EXPECT_EQ(previews[0].payload["code"], "root = Stack([a])\nb = 2");
    auto routing = debug->of_kind("event:routing");
    // One routing event per request; the second is the one made with the app on screen.
    ASSERT_EQ(routing.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(routing[1].a)["why"], "an OpenUI app is on screen");
}

// A debug window that is always there and takes nothing: the process's debug log keeps its records.
class OpenDebugWindow final : public DebugWindows {
  public:
    bool has_window(std::string_view) override { return true; }
    void emit(std::string_view, std::string_view, const OrderedJson&) override {}
};

TEST(TurnLoop, ALibraryHitReopensTheAppWithoutTheModel) {
    // The turn's records go to the debug log of the program's services, not the process's.
    DebugLog log;
    log.activate(std::make_shared<OpenDebugWindow>());
    TurnApp turns;
    // The services keep a plain pointer, so the log is declared before the TurnApp and is
    // destroyed after it, when the runtime has stopped.
    turns.app.state->services.debug_log = &log;
    // The recording fake replaces the fixture's MemoryPageScreen, which would pass the reopening
    // on to the program's own function.
    auto screen = std::make_shared<FakeScreen>();
    turns.app.state->services.screen = screen;
    auto id =
        turns.app.store->insert_app("a pomodoro timer", "Pomodoro", "<p>tick</p>", "local", "llama3", "en");
    ASSERT_TRUE(id);
    // The request has the same words as the saved one. No answer is scripted, so a turn that asked
    // the model would end with an error.
    run_request(turns, 1, send_args(1, "a pomodoro timer"));
    EXPECT_TRUE(turns.model->calls().empty());
    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].source, "library");
    // The checks inside the loop run only if such a record exists; the flag makes a missing record
    // fail the test.
    bool logged = false;
    for (const auto& record : log.backlog())
        if (record["kind"] == "library_cache") {
            logged = true;
            EXPECT_EQ(record["data"]["decision"], "reopen");
            EXPECT_EQ(record["data"]["app"], *id);
        }
    EXPECT_TRUE(logged);
    // Skipping the cache asks the model.
    turns.model->push(ScriptedCall::answer("fresh"));
    // A second task has its own conversation, so the app reopened in the first plays no part in
    // this request.
    OrderedJson args = send_args(2, "a pomodoro timer");
    args["skipCache"] = true;
    run_request(turns, 2, args);
    // The count covers both requests, so the single call belongs to the one that skipped the
    // cache.
    EXPECT_EQ(turns.model->calls().size(), 1u);
}

TEST(TurnLoop, TheSystemPromptAndToolsComeFromTheComposition) {
    struct Case {
        std::string name;
        // Runs after the application is up and before the request is sent, so it may change the
        // library's settings as well as the arguments.
        std::function<void(TurnApp&, OrderedJson&)> set_up;
        std::string prompt;
        std::vector<std::string> in_system;
        std::vector<std::string> offered;
        std::vector<std::string> not_offered;
    };
    // Each case names the prompt expected in the row, then pieces of text and tools. A tool that
    // goes with one prompt is checked as absent under another: `set_citations` comes with the
    // scholar route, and `render_openui` takes the place of `render_ui` when `office` is set.
    const std::vector<Case> cases = {
        {"the active prompt, with no folder shared",
         [](TurnApp&, OrderedJson&) {},
         "compact",
         {"# Environment", "- Shared folders: none configured (the folder tools are unavailable)"},
         {"render_ui"},
         {"render_openui", "set_citations", "folder_read", "run_command"}},
        {"the theme the page sent",
         [](TurnApp&, OrderedJson& args) { args["theme"] = "--vq-accent: #2255aa"; },
         "compact",
         {"# Current theme", "--vq-accent: #2255aa"},
         {"render_ui"},
         {}},
        {"a shared folder",
         [](TurnApp& turns, OrderedJson&) {
             // A failed ASSERT leaves only this lambda; the request is still sent and the checks
             // on the prompt then fail as well. The expected text stops after "Notes: " because
             // the path that follows is a temporary folder.
             ASSERT_TRUE(turns.app.store->add_folder("Notes", turns.app.dir.path().string()).has_value());
         },
         "compact",
         {"- Shared folders (use these names with the folder tools):", "  - Notes: "},
         {"folder_read"},
         {}},
        {"the scholar route",
         [](TurnApp&, OrderedJson& args) { args["scholar"] = true; },
         "scholar",
         {"# Environment"},
         {"set_citations", "render_ui"},
         {"render_openui"}},
        {"OpenUI asked for",
         [](TurnApp&, OrderedJson& args) { args["office"] = true; },
         "openui",
         {"# Environment"},
         {"render_openui"},
         {"render_ui"}},
        // Without a clarifier the automatic prompt keeps to what the usual prompt offers.
        {"the automatic prompt without a clarifier",
         [](TurnApp& turns, OrderedJson&) { turns.app.store->meta_set("prompt_mode", "auto"); },
         "compact",
         {"# Environment"},
         {"render_ui"},
         {"render_openui", "set_citations"}},
    };
    for (const Case& c : cases) {
        TurnApp turns;
        OrderedJson args = send_args(1, "a clock");
        c.set_up(turns, args);
        turns.model->push(ScriptedCall::answer("ok"));
        run_request(turns, 1, args);
        auto calls = turns.model->calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // These are searched anywhere in the prompt, so the order of its sections is not fixed by
        // this test.
        for (const std::string& text : c.in_system)
            EXPECT_NE(calls[0].system.find(text), std::string::npos) << c.name << ": " << text;
        for (const std::string& tool : c.offered)
            EXPECT_NE(std::ranges::find(calls[0].tools, tool), calls[0].tools.end())
                << c.name << ": " << tool;
        for (const std::string& tool : c.not_offered)
            EXPECT_EQ(std::ranges::find(calls[0].tools, tool), calls[0].tools.end())
                << c.name << ": " << tool;
        auto rows = turns.turn_rows();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].system_prompt, c.prompt) << c.name;
        ASSERT_TRUE(rows[0].prompt_hash) << c.name;
        EXPECT_EQ(rows[0].prompt_hash->size(), 16u) << c.name;
    }
}

TEST(TurnLoop, TheSystemPromptDebugEventTellsWhatWasComposed) {
    DebugLog log;
    log.activate(std::make_shared<OpenDebugWindow>());
    TurnApp turns;
    turns.app.state->services.debug_log = &log;
    turns.model->push(ScriptedCall::answer("ok"));
    run_request(turns, 1, send_args(1, "a clock"));
    std::optional<nlohmann::json> event;
    // If there were several such records the last would be kept.
    for (const auto& record : log.backlog())
        if (record["kind"] == "system_prompt") event = record["data"];
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["id"], "compact");
    EXPECT_EQ((*event)["name"], "Compact");
    EXPECT_EQ((*event)["auto"], false);
    // The event and the statistics row must carry the same hash, so that a logged prompt can be
    // matched to its turn.
    EXPECT_EQ((*event)["hash"], *turns.turn_rows().at(0).prompt_hash);
    EXPECT_GT((*event)["chars"].get<std::size_t>(), (*event)["sent_chars"].get<std::size_t>())
        << "marked parts are left out of what is sent";
    EXPECT_FALSE((*event)["sections"].empty());
    EXPECT_FALSE((*event)["left_out"].empty());
    // `run_command` is listed although the test sets no switches: it is off by default.
    EXPECT_EQ((*event)["tools_off"], nlohmann::json::array({"run_command"}));
}

TEST(TurnLoop, ThePersonsPartsReviewDecidesTheAutomaticPromptsParts) {
    TurnApp turns;
    // Both settings are needed for this path: the automatic prompt, and the review of its parts.
    turns.app.store->meta_set("prompt_mode", "auto");
    turns.app.store->meta_set("prompt_parts_review", "1");
    auto review = review_asked(turns, "agent://parts-review");
    ASSERT_TRUE(review);
    // The label is read as soon as the review event has arrived, so it has to be sent before that
    // event.
    EXPECT_EQ(labels(*turns.desktop).back(), "Choose the parts of the prompt for this request");
    std::vector<std::uint64_t> on;
    std::vector<std::string> kept, dropped;
    for (const auto& entry : review->payload["part"]) {
        // The page builds its list from these fields, so each entry has to carry the full set.
        for (const char* key : {"index", "title", "level", "chars", "used_by", "selected"})
            EXPECT_TRUE(entry.contains(key)) << key;
        // Rebuilds the heading line as it stands in the prompt: level 1 and the title
        // "Environment" give "# Environment".
        const std::string heading =
            std::string(entry["level"].get<std::size_t>(), '#') + " " + entry["title"].get<std::string>();
        // Parts that were not selected are skipped and so stay off; the test only takes one away
        // from those that would be sent.
        if (entry["selected"] != true) continue;
        // The first part sent is turned off; the others stay.
        if (dropped.empty()) {
            dropped.push_back(heading);
        } else {
            // Parts are answered by index, while the headings are kept for the search in the
            // prompt.
            on.push_back(entry["index"]);
            kept.push_back(heading);
        }
    }
    // At least two selected parts are needed, one to drop and one to keep; with fewer, the checks
    // below would have nothing to look up.
    ASSERT_FALSE(dropped.empty());
    ASSERT_FALSE(kept.empty());
    ASSERT_TRUE(turns.call("resolve_part_review", {{"id", review->payload["id"]}, {"on", on}}).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
    ASSERT_TRUE(turns.desktop->wait_for("agent://done"));
    const std::string system = turns.model->calls().at(0).system;
    // The line break ends the heading, so a title that is the beginning of a longer one does not
    // match it.
    EXPECT_EQ(system.find(dropped[0] + "\n"), std::string::npos) << dropped[0];
    EXPECT_NE(system.find(kept.back() + "\n"), std::string::npos) << kept.back();
}

}  // namespace
}  // namespace brelin::testing
