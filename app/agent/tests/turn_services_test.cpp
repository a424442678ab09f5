// The agent's tools as a turn runs them: requests through the real dispatcher, a scripted model calling
// render_ui, split_ui and apps_open, the page's events recorded and the apps saved in the library file.

#include "app/agent/turn_services.hpp"

#include <gtest/gtest.h>

#include "app/agent/agent_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"
#include "app/agent/tests/turn_fixture.hpp"
#include "app/state/state.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/openui/openui_page.hpp"
#include "core/prompts/saved.hpp"
#include "store/store.hpp"

namespace brelin::testing {
namespace {

// Runs whole agent turns and checks what each one leaves behind: the events sent to the page, the
// page on screen, the tool results returned to the model and the apps in the store. Model replies
// are queued before send_message starts the turn that uses them, and wait_turn_end comes before
// the assertions, so these read a finished turn. Recorded events pile up over the turns of a test
// unless it clears them, so an event count may cover several turns. Turns with the same task
// number continue one conversation and its app, while another number starts afresh.
constexpr std::string_view kClock =
    "<!doctype html><html><head><title>Clock</title></head><body>1</body></html>";
// Differs from kClock in the body alone, so comparing the stored html with this text shows which
// of the two pages was kept; the title could not tell.
constexpr std::string_view kClock2 =
    "<!doctype html><html><head><title>Clock</title></head><body>2</body></html>";

// The default title equals the one inside both clock pages, so the argument and the document
// agree.
llm::ToolCall render_call(std::string id, std::string_view html, std::string_view title = "Clock") {
    return {std::move(id), "render_ui", {{"title", title}, {"html", html}}};
}

// Sends a request that the model answers with the given rounds of tool calls and then a closing text. The
// library cache is skipped: the model answers.
void run_turn(TurnApp& turns, std::uint64_t task, std::string text,
              std::vector<std::vector<llm::ToolCall>> rounds) {
    // Each inner vector is one model answer: {{a, b}} is a single answer with two calls, while
    // {{a}, {b}} is two answers, the second given after the result of a.
    for (std::vector<llm::ToolCall>& round : rounds) turns.model->push(ScriptedCall::tools(std::move(round)));
    // The model is asked again after each round of tools, so the script needs one reply more than
    // there are rounds: one round makes two model calls.
    turns.model->push(ScriptedCall::answer("Done."));
    OrderedJson args = send_args(task, std::move(text));
    args["skipCache"] = true;
    // A failed ASSERT returns from this helper only, which is also why it must return void; the
    // calling test goes on to its own checks.
    ASSERT_TRUE(turns.call("send_message", args).ok());
    ASSERT_TRUE(turns.wait_turn_end(task));
}

// The tool results the model was sent in the last call, in order.
std::vector<llm::ToolResult> last_results(TurnApp& turns) {
    std::vector<llm::ToolResult> results;
    auto calls = turns.model->calls();
    if (calls.empty()) return results;
    // Walks every message of that request, not just the newest, so results of earlier turns are
    // included when the conversation still carries them.
    for (const llm::ChatMessage& message : calls.back().messages)
        for (const llm::AnswerBlock& block : message.content)
            if (const auto* result = block.get_if<llm::ToolResult>()) results.push_back(*result);
    return results;
}

std::vector<AppSummary> apps_of(TurnApp& turns) {
    return turns.app.store->list_apps().value();
}

// The first save counts too: a new app has 1 version, and 2 means it was saved once more.
std::size_t versions_of(TurnApp& turns, std::int64_t id) {
    return turns.app.store->versions(id).value().versions.size();
}

TEST(AgentTurns, RenderUiSavesANewAppAndTheNextTurnANewVersionOfIt) {
    TurnApp turns;
    run_turn(turns, 1, "a clock", {{render_call("r1", kClock)}});
    auto apps = apps_of(turns);
    ASSERT_EQ(apps.size(), 1u);
    const std::int64_t id = apps[0].id;
    EXPECT_EQ(versions_of(turns, id), 1u);
    auto render = turns.desktop->named("agent://render");
    ASSERT_EQ(render.size(), 1u);
    // The page is shown before the new app has been stored, so the event has no id to give.
    EXPECT_TRUE(render[0].payload["app"].is_null());
    EXPECT_EQ(turns.desktop->named("agent://done").at(0).payload["rendered"], true);

    // Without this the render count below would be 2, because the first turn's event would still
    // be recorded.
    turns.desktop->clear();
    run_turn(turns, 1, "make it blue", {{render_call("r2", kClock2)}});
    EXPECT_EQ(apps_of(turns).size(), 1u) << "the task's app gets a new version, not a new app";
    EXPECT_EQ(versions_of(turns, id), 2u);
    EXPECT_EQ(turns.app.store->get(id).value().html, kClock2);
    render = turns.desktop->named("agent://render");
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0].payload["app"], id) << "the page of a library app names it";
}

// Showing and saving are separate: each call emits its own render event, but the turn stores one
// result, so two calls give 2 events, 1 app and 1 version.
TEST(AgentTurns, TwoRendersInOneAnswerSaveOnceTheLaterPage) {
    TurnApp turns;
    run_turn(turns, 1, "a clock", {{render_call("r1", kClock), render_call("r2", kClock2)}});
    EXPECT_EQ(turns.desktop->named("agent://render").size(), 2u);
    auto apps = apps_of(turns);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(versions_of(turns, apps[0].id), 1u);
    EXPECT_EQ(turns.app.store->get(apps[0].id).value().html, kClock2);
}

TEST(AgentTurns, AnInputThatWasNotJsonIsAnsweredAndShowsNothing) {
    TurnApp turns;
    // The input holds the unparsed text under one marker key, with neither title nor html, so the
    // call has to be answered before the tool looks for its arguments.
    run_turn(turns, 1, "a clock", {{{"r1", "render_ui", {{"__invalid_json", "{\"title\": \"Clo"}}}}});
    auto results = last_results(turns);
    // The error travels back to the model like any other result, so it is found in the second
    // request, the one answered with "Done.".
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].content, std::string(kInvalidJsonInput));
    EXPECT_TRUE(results[0].is_error);
    EXPECT_TRUE(turns.desktop->named("agent://render").empty());
    EXPECT_TRUE(apps_of(turns).empty());
}

TEST(AgentTurns, SplitUiOpensAWindowAndSavesItWithTheApp) {
    TurnApp turns;
    run_turn(turns, 1, "a clock", {{render_call("r1", kClock)}});
    const std::int64_t id = apps_of(turns).at(0).id;
    // This turn renders no main page, so the window has to attach to the app saved by the turn
    // before.
    run_turn(turns, 1, "add a timer beside it",
             {{{"s1",
                "split_ui",
                {{"html", "<!doctype html><title>Timer</title><p>t</p>"}, {"title", "Timer"}}}}});
    auto split = turns.desktop->named("agent://split");
    ASSERT_EQ(split.size(), 1u);
    // Window 0 is the main page, so the first split gets index 1; in the stored app the same
    // window is extra[0].
    EXPECT_EQ(split[0].payload["index"], 1);
    EXPECT_EQ(split[0].payload["title"], "Timer");
    EXPECT_EQ(turns.screen->page(split[0].payload["id"].get<std::string>()),
              "<!doctype html><title>Timer</title><p>t</p>");
    auto results = last_results(turns);
    ASSERT_FALSE(results.empty());
    // Takes the last result because the request may also hold the one for render_ui from the first
    // turn.
    EXPECT_FALSE(results.back().is_error) << results.back().content;
    auto saved = turns.app.store->get(id).value();
    ASSERT_EQ(saved.windows.extra.size(), 1u) << "the changed screen is stored with the app";
    EXPECT_EQ(saved.windows.extra[0].title, "Timer");
}

// The apps connector set up: its apps_open is offered to the model.
class AppsOffered final : public prompts::PromptConnectors {
  public:
    std::vector<prompts::ConnectorFacts> connector_facts() override { return {}; }
    std::vector<llm::ToolDef> connector_tool_defs() override {
        llm::ToolDef open;
        open.name = "apps_open";
        open.description = "Opens an app of the library.";
        // Names no properties; the scripted model passes id and window regardless.
        open.parameters = {{"type", "object"}};
        return {open};
    }
    // The bare co_return makes this a coroutine that finishes at once; an empty body would return
    // no awaitable.
    asio::awaitable<void> prepare_connectors() override { co_return; }
};

TEST(AgentTurns, AppsOpenInWindowZeroMakesTheLibraryAppTheTasksApp) {
    TurnApp turns;
    // Both services are set before the first turn: the tool has to be offered to the model and
    // also have an app library behind it.
    turns.app.state->services.agent->apps = std::make_shared<FakeApps>();
    turns.app.state->services.prompt_connectors = std::make_shared<AppsOffered>();
    // Stored directly, without a turn, so the app already has one version before the model renders
    // anything.
    const std::int64_t id =
        turns.app.store->insert_app("a weather board", "Weather", "<p>sun</p>", "local", "llama3", "en")
            .value();
    run_turn(turns, 1, "open my weather board", {{{"o1", "apps_open", {{"id", id}, {"window", 0}}}}});
    auto render = turns.desktop->named("agent://render");
    ASSERT_EQ(render.size(), 1u) << last_results(turns).at(0).content;
    // Unlike a freshly rendered page, an opened app is already in the library, so its id is known
    // when it is shown.
    EXPECT_EQ(render[0].payload["app"], id);
    EXPECT_EQ(render[0].payload["title"], "Weather");
    EXPECT_EQ(turns.desktop->named("agent://done").at(0).payload["rendered"], true);
    // The next page the model renders is a new version of the opened app.
    run_turn(turns, 1, "add wind", {{render_call("r1", kClock)}});
    EXPECT_EQ(apps_of(turns).size(), 1u);
    EXPECT_EQ(versions_of(turns, id), 2u);
}

TEST(AgentTurns, APageInTheFinalAnswerIsShownAndSaved) {
    TurnApp turns;
    // No tool is called here, so run_turn with its fixed closing text does not fit. The cache
    // needs no skipping either: the library is still empty and nothing can match.
    turns.model->push(ScriptedCall::answer("Here it is.\n```html\n" + std::string(kClock) + "\n```"));
    ASSERT_TRUE(turns.call("send_message", send_args(1, "a clock")).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
    auto render = turns.desktop->named("agent://render");
    ASSERT_EQ(render.size(), 1u);
    // Exact equality also shows that the line break before the closing fence is not taken into the
    // page.
    EXPECT_EQ(turns.screen->page(render[0].payload["id"].get<std::string>()), kClock);
    auto done = turns.desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    // The fenced block and the line break ahead of it are removed from the text the user reads.
    EXPECT_EQ(done[0].payload["text"], "Here it is.");
    EXPECT_EQ(done[0].payload["rendered"], true);
    ASSERT_EQ(apps_of(turns).size(), 1u);
}

// On a server library every Store call is a request over the network: a turn's saving runs on the blocking
// pool, never on a thread of the event loop the turns share.
TEST(AgentTurns, ATurnSavesItsAppOffTheEventLoop) {
    // Starts null and is filled by way of the options, so it may be used only once TurnApp has
    // been built.
    std::shared_ptr<CountingStore> counting;
    TurnApp turns(counting_store_options(counting));
    run_turn(turns, 1, "a clock", {{render_call("r1", kClock)}});
    run_turn(turns, 1, "make it blue", {{render_call("r2", kClock2)}});
    turns.model->push(ScriptedCall::answer("Here it is.\n```html\n" + std::string(kClock) + "\n```"));
    OrderedJson args = send_args(2, "a stopwatch");
    args["skipCache"] = true;
    ASSERT_TRUE(turns.call("send_message", args).ok());
    ASSERT_TRUE(turns.wait_turn_end(2));
    ASSERT_EQ(apps_of(turns).size(), 2u);
    // The list puts the newer app first, so index 1 is the one from task 1.
    EXPECT_EQ(versions_of(turns, apps_of(turns)[1].id), 2u) << "the first task's app has its second version";

    const std::set<std::thread::id> event_loop = turns.event_loop_threads();
    // Guards the checks below: with an empty or partial set of event loop threads, contains would
    // be false for calls that did run there.
    ASSERT_EQ(event_loop.size(), TurnApp::kEventLoopThreads);
    for (std::string_view call : {"insert_app", "update_app", "set_windows"}) {
        SCOPED_TRACE(call);
        const std::vector<std::thread::id> threads = counting->threads_of(call);
        // A call that was never made would pass the loop below without a single comparison.
        EXPECT_FALSE(threads.empty());
        for (std::thread::id thread : threads) EXPECT_FALSE(event_loop.contains(thread));
    }
    // Task 1 inserts on its first turn and only updates on its second; task 2 adds the other
    // insert.
    EXPECT_EQ(counting->threads_of("insert_app").size(), 2u) << "the rendered app and the answer's page";
}

TEST(AgentTurns, ALibraryHitShowsTheSavedAppAndEndsCached) {
    TurnApp turns;
    const std::int64_t id =
        turns.app.store->insert_app("a pomodoro timer", "Pomodoro", "<p>tick</p>", "local", "llama3", "en")
            .value();
    // Sends the stored prompt word for word and leaves skipCache out, so the library can answer.
    // No model reply is scripted, as none should be asked for.
    ASSERT_TRUE(turns.call("send_message", send_args(1, "a pomodoro timer")).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));
    EXPECT_TRUE(turns.model->calls().empty());
    auto render = turns.desktop->named("agent://render");
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0].payload["cached"], true);
    EXPECT_EQ(render[0].payload["app"], id);
    EXPECT_EQ(turns.screen->page(render[0].payload["id"].get<std::string>()), "<p>tick</p>");
    auto done = turns.desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["cached"], true);
    EXPECT_EQ(done[0].payload["rendered"], true);
}

TEST(AgentTurns, RenderOpenUiFollowsTheProgramOnScreenAcrossTurns) {
    TurnApp turns;
    // The OpenUI prompt chosen in the library offers render_openui.
    ASSERT_TRUE(prompts::set_active_prompt(prompts::prompts_dir(), "openui"));
    // The spaces around the code are deliberate: the page expected below is built from the trimmed
    // "a = 1".
    run_turn(turns, 1, "a sign-up form",
             {{{"o1", "render_openui", {{"title", "Sign up"}, {"code", " a = 1 "}}}}});
    run_turn(turns, 1, "add a field",
             {{{"o2", "render_openui", {{"title", "Sign up"}, {"code", "b = 2"}, {"patch", true}}}}});
    auto render = turns.desktop->named("agent://render");
    // Events were not cleared, so render[0] belongs to the first turn and render[1] to the patch.
    ASSERT_EQ(render.size(), 2u) << last_results(turns).at(0).content;
    EXPECT_EQ(turns.screen->page(render[0].payload["id"].get<std::string>()),
              openui_page("Sign up", "a = 1"));
    EXPECT_EQ(turns.screen->page(render[1].payload["id"].get<std::string>()),
              openui_page("Sign up", "a = 1\nb = 2"))
        << "the patch builds on the program the conversation shows";
    ASSERT_EQ(apps_of(turns).size(), 1u);
    EXPECT_EQ(versions_of(turns, apps_of(turns)[0].id), 2u);

    // Another task has no program on screen to patch.
    run_turn(turns, 2, "add a field", {{{"o3", "render_openui", {{"code", "c = 3"}, {"patch", true}}}}});
    auto results = last_results(turns);
    // Exactly one result, since task 2 has its own conversation without the calls of task 1.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].content,
              "There is no OpenUI app on screen to patch. Send the whole program with `patch: false`.");
    EXPECT_TRUE(results[0].is_error);
    // Still the two pages of task 1: the refused patch showed nothing.
    EXPECT_EQ(turns.desktop->named("agent://render").size(), 2u);
}

}  // namespace
}  // namespace brelin::testing
