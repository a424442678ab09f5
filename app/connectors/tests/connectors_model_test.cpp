/*
 * Checks what a language model is told about connectors and what happens when it calls their
 * tools: the list with tool schemas, the request bodies of three provider APIs, the facts for the
 * prompt, the gate in front of a call, and the preparation of slow connectors. Tests save settings
 * through the fixture and then ask the same shared state, so a saved, switched-on entry is what
 * turns a refusal into a call. Those that use prompt_connectors or connector_tools run
 * install_connectors first, because it fills these services. Fake connectors keep counts and the
 * last arguments, which lets a test show that something did not happen.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>

#include "app/connectors/model.hpp"
#include "app/connectors/tests/connectors_fixture.hpp"
#include "app/startup/install_connectors.hpp"
#include "app/state/agent_services.hpp"
#include "app/tools/sysop/connector_tools.hpp"
#include "core/async/runtime.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/connectors/email.hpp"
#include "core/connectors/tests/fake_connectors.hpp"
#include "core/library_tools.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/responses.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;
using testing::FieldsConnector;

// A connector that takes its time to get ready; counts preparations that ended and that were cancelled.
class SlowStarter : public FieldsConnector {
  public:
    SlowStarter(std::string id, std::chrono::milliseconds delay) : FieldsConnector(id, id), delay_(delay) {}
    // Never asks to be passed over, so a SlowStarter that was not prepared was left out for
    // another reason, such as having no saved settings.
    bool skip_prepare() const override { return false; }
    // Counts the start before the first suspension, so a test can see that a preparation is under
    // way while its timer is still pending. A finished run raises ready, a cancelled one raises
    // cancelled, never both.
    ReadyTask prepare(ConnectorValues) const override {
        ++started;
        if (peers) ++*peers;
        // The wait suspends the coroutine without holding a thread, so more preparations can
        // overlap than there are I/O threads.
        asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const asio::system_error&) {
            // Cancelling the coroutine makes the pending wait throw. The exception is counted and
            // passed on, so the caller still sees the cancellation and ready stays as it was.
            ++cancelled;
            throw;
        }
        // Read after the wait on purpose: among three peers, a 3 means the other two had started
        // before this one ended. Run one after another, the first to end would read 1.
        if (peers) seen_started_at_end = peers->load();
        ++ready;
        co_return std::expected<void, std::string>();
    }
    // The counters are mutable because prepare is const, and atomic because I/O threads write them
    // while the test thread reads.
    mutable std::atomic<int> started{0};
    mutable std::atomic<int> ready{0};
    // Counts the preparations started among the peers; read when this one ends.
    std::atomic<int>* peers = nullptr;
    mutable std::atomic<int> seen_started_at_end{0};
    mutable std::atomic<int> cancelled{0};

  private:
    std::chrono::milliseconds delay_;
};

class ConnectorsForModel : public testing::ConnectorsFixture {};

TEST_F(ConnectorsForModel, TheListHasTheFiveBuiltInsWithTheAppLibrarysTools) {
    const Json list = list_connectors_for_model(*state);
    // Builds the expected entries from the connectors' own definitions, so a reworded description
    // needs no change here, while the order and the exact set of keys stay fixed.
    auto tools_of = [](const std::vector<ConnectorTool>& tools) {
        Json listed = Json::array();
        for (const ConnectorTool& tool : tools)
            listed.push_back(
                Json{{"name", tool.name}, {"description", tool.description}, {"schema", tool.schema}});
        return listed;
    };
    const Json expected_apps_tools = tools_of(app_tool_definitions());
    // Nothing is saved yet, so ready is false throughout, but the tools are listed all the same:
    // being listed does not depend on being set up.
    Json expected = Json::parse(R"({"connectors": [
        {"id": "email", "name": "Email", "ready": false, "tools": []},
        {"id": "sqlite", "name": "SQLite", "ready": false, "tools": []},
        {"id": "postgres", "name": "PostgreSQL", "ready": false, "tools": []},
        {"id": "sqlserver", "name": "SQL Server", "ready": false, "tools": []},
        {"id": "apps", "name": "App library", "ready": false, "tools": []}]})");
    expected["connectors"][4]["tools"] = expected_apps_tools;
    for (const ConnectorTool& tool : EmailConnector().tools())
        expected["connectors"][0]["tools"].push_back(
            Json{{"name", tool.name}, {"description", tool.description}, {"schema", tool.schema}});
    expected["connectors"][1]["tools"] = tools_of(connectors->find("sqlite")->tools());
    expected["connectors"][2]["tools"] = tools_of(connectors->find("postgres")->tools());
    expected["connectors"][3]["tools"] = tools_of(connectors->find("sqlserver")->tools());
    EXPECT_EQ(list, expected);
    // The comparison above takes both sides from the same definitions and would not notice a
    // renamed tool. These literals pin some names and positions.
    EXPECT_EQ(list["connectors"][1]["tools"][1]["name"], "sqlite_query");
    EXPECT_EQ(list["connectors"][2]["tools"][2]["name"], "postgres_execute");
    ASSERT_EQ(list["connectors"][4]["tools"].size(), 8u);

    // Saved once, the App library is ready with its default Access.
    store_values("apps", {}, true);
    EXPECT_EQ(list_connectors_for_model(*state)["connectors"][4]["ready"], true);
}

TEST_F(ConnectorsForModel, TheUsableToolsReachEveryProviderInItsWireForm) {
    install_connectors(*state);
    store_values("apps", {}, true);
    // The App library is the one connector switched on, so the eight definitions are its own and
    // index 5 means the same tool in the request bodies and in app_tool_definitions().
    const std::vector<llm::ToolDef> tools = state->services.prompt_connectors->connector_tool_defs();
    ASSERT_EQ(tools.size(), 8u);
    const llm::ModelRequest request{"system", {}, tools, 100, false};
    const Json schema = app_tool_definitions()[5].schema;

    // The Messages API takes the name directly in the tool entry and calls the schema
    // input_schema.
    const Json anthropic = llm::anthropic_messages_body(
        llm::ModelConnection{.provider = llm::ProviderKind::Anthropic, .model = "claude-x"}, request, false);
    EXPECT_EQ(anthropic["tools"][5]["name"], "apps_save");
    EXPECT_EQ(anthropic["tools"][5]["input_schema"], schema);

    // Chat Completions nests the name and the schema, here called parameters, in a function
    // object.
    const Json chat = llm::chat_completions_body(
        llm::ModelConnection{.provider = llm::ProviderKind::OpenAi, .model = "m"}, request);
    EXPECT_EQ(chat["tools"][5]["function"]["name"], "apps_save");
    EXPECT_EQ(chat["tools"][5]["function"]["parameters"], schema);

    // The Responses API also says parameters but has no function object around them.
    const Json responses = llm::responses_body(
        llm::ModelConnection{.provider = llm::ProviderKind::OpenAi, .model = "m"}, request);
    EXPECT_EQ(responses["tools"][5]["name"], "apps_save");
    EXPECT_EQ(responses["tools"][5]["parameters"], schema);

    // A connector turned off offers nothing.
    store_values("apps", {}, false);
    EXPECT_TRUE(state->services.prompt_connectors->connector_tool_defs().empty());
}

TEST_F(ConnectorsForModel, ACallToAConnectorThatIsOffNeverReachesIt) {
    auto counting = std::make_shared<FieldsConnector>("counter", "Counter");
    connectors->set_discovered({counting});
    // No settings were ever saved for this id, which gives a different text from settings that are
    // saved but switched off, as tried next.
    auto unset = await_now(call_connector_tool(*state, counting, "counter_go", Json::object()));
    EXPECT_EQ(unset.error(),
              "The Counter connector is not set up. Ask the user to type /connectors to configure it.");
    store_values("counter", {}, false);
    auto off = await_now(call_connector_tool(*state, counting, "counter_go", Json::object()));
    EXPECT_EQ(off.error(),
              "The Counter connector is turned off. Ask the user to turn it on with /connectors.");
    // Both refusals came before the connector's own call, so its counter has not moved.
    EXPECT_EQ(counting->calls.load(), 0);
    store_values("counter", {}, true);
    auto on = await_now(call_connector_tool(*state, counting, "counter_go", Json{{"a", 1}}));
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, (Json{{"tool", "counter_go"}, {"arguments", {{"a", 1}}}}));
    EXPECT_EQ(counting->calls.load(), 1);
}

TEST_F(ConnectorsForModel, TheAppLibraryRunsAgainstTheLibraryThroughTheSystemOperations) {
    install_connectors(*state);
    store_values("apps", {}, true);
    // A real row in the library, so the HTML that apps_get returns below can only come from the
    // stored app.
    const std::int64_t id =
        library->insert_app("make a clock", "Clock", "<p>clock</p>", "p", "m", "en").value();
    ConnectorTools& tools = *state->connector_tools;
    // Looks a tool up by the name the model uses and gives back its connector and title; an
    // unknown name gives an empty result.
    auto match = tools.find_tool("apps_get");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->connector, "apps");
    EXPECT_EQ(match->title, "Read an app");
    EXPECT_FALSE(tools.find_tool("apps_nothing"));
    EXPECT_EQ(tools.connector_name("apps"), "App library");
    const ConnectorToolCall call{"apps", "apps_get", Json{{"id", id}}, "Read an app", ToolAccess::Read};
    EXPECT_TRUE(tools.auto_approves(call));
    EXPECT_EQ(tools.describe_call(call), fmt::format("Read the HTML of app #{}.", id));
    auto answer = await_now(tools.call_tool(*state, call));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["html"], "<p>clock</p>");
    EXPECT_EQ(state->services.agent->apps->usable(*state), true);

    // A built-in connector switched on without its required fields says what is missing.
    store_values("sqlserver", {}, true);
    // Switched on with no values is a third kind of refusal, next to not set up and turned off.
    // One message names both required fields, so the user can fill them in one go.
    auto incomplete = await_now(
        call_connector_tool(*state, connectors->find("sqlserver"), "sqlserver_query", Json::object()));
    EXPECT_EQ(incomplete.error(),
              "The SQL Server connector is missing: Server, Database. Ask the user to complete it with "
              "/connectors.");
}

TEST_F(ConnectorsForModel, ThePromptFactsTellWhatIsSetUp) {
    install_connectors(*state);
    store_values("apps", {}, true);
    // The facts keep the order of the built-in list, so index 0 is email and index 4 the App
    // library. Connectors that are not usable are included, and the section below mentions them.
    const auto facts = state->services.prompt_connectors->connector_facts();
    ASSERT_EQ(facts.size(), 5u);
    EXPECT_FALSE(facts[0].usable);
    EXPECT_TRUE(facts[4].usable);
    EXPECT_EQ(facts[4].tools.size(), 8u);
    const std::string section = prompts::prompt_connectors_section(facts);
    EXPECT_NE(section.find("- email (Email): not set up."), std::string::npos);
    EXPECT_NE(section.find("- apps (App library): the library of generated apps"), std::string::npos);
}

// Calls to a fake that carries the id of the PostgreSQL connector, so the guard for SQL tools
// applies to it. The privacy hooks know one placeholder, [age-89abcdef], which stands for the
// number 42.
class SqlCalls : public ConnectorsForModel {
  protected:
    void SetUp() override {
        state->services.connector_privacy = privacy;
        privacy->store.known.emplace("[age-89abcdef]", Json(42));
        // The connection's own privacy setting is off, so whatever guarding the tests see does not
        // depend on it.
        store_values("postgres", {{"privacy", "off", false}}, true);
    }
    std::shared_ptr<testing::TestPrivacyHooks> privacy = std::make_shared<testing::TestPrivacyHooks>();
    // Handed straight to call_connector_tool and not put in the registry; the shared id is what
    // ties it to the settings saved above.
    std::shared_ptr<FieldsConnector> sql = std::make_shared<FieldsConnector>("postgres", "PostgreSQL");
};

TEST_F(SqlCalls, PlaceholdersAreGuardedWhateverTheConnectionsPrivacy) {
    // A placeholder that is a whole parameter is swapped for its stored value before the connector
    // sees it, and keeps its type: the connector gets the number 42, not text.
    auto answer = await_now(call_connector_tool(*state, sql, "postgres_query",
                                                Json{{"sql", "SELECT $1"}, {"params", {"[age-89abcdef]"}}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(sql->last_arguments["params"][0], 42);
    EXPECT_EQ(privacy->store.opens.load(), 1);

    // Inside the SQL text the same placeholder is refused instead of filled in, and the call count
    // stays at 1.
    auto refused = await_now(call_connector_tool(
        *state, sql, "postgres_query", Json{{"sql", "SELECT '[age-89abcdef]'"}, {"params", Json::array()}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(sql->calls.load(), 1);
}

TEST_F(SqlCalls, ArgumentsWithoutPlaceholdersReachTheConnectorUnchanged) {
    const Json arguments{{"sql", "SELECT 1"}, {"params", {1, "two"}}};
    ASSERT_TRUE(await_now(call_connector_tool(*state, sql, "postgres_query", arguments)));
    // The whole document is compared, so even a reshaped parameter list would show. With no
    // placeholder present, the store of values is not opened.
    EXPECT_EQ(sql->last_arguments, arguments);
    EXPECT_EQ(privacy->store.opens.load(), 0);
    // Other connectors' calls are not guarded at all.
    auto other = std::make_shared<FieldsConnector>("notes", "Notes");
    store_values("notes", {}, true);
    ASSERT_TRUE(await_now(call_connector_tool(*state, other, "notes_find", Json{{"sql", "[age-89abcdef]"}})));
    // The one session belongs to the postgres call above; the notes call added none, although its
    // argument is called sql and holds a placeholder.
    EXPECT_EQ(privacy->sessions.load(), 1);
}

TEST_F(ConnectorsForModel, PreparationsRunTogetherAndEndWithTheSlowest) {
    auto a = std::make_shared<SlowStarter>("mcp-a", 150ms);
    auto b = std::make_shared<SlowStarter>("mcp-b", 300ms);
    auto c = std::make_shared<SlowStarter>("mcp-c", 200ms);
    auto not_set_up = std::make_shared<SlowStarter>("mcp-d", 10ms);
    std::atomic<int> started_together{0};
    for (const auto& one : {a, b, c}) one->peers = &started_together;
    connectors->set_discovered({a, b, c, not_set_up});
    // mcp-d gets no settings and must therefore not be started, which is checked below.
    for (std::string id : {"mcp-a", "mcp-b", "mcp-c"}) store_values(id, {}, true);
    // Two I/O threads for three preparations: they can overlap only if a waiting one gives its
    // thread back.
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
    const auto start = std::chrono::steady_clock::now();
    TaskHandle task = runtime->spawn(prepare_connectors(*state));
    ASSERT_TRUE(task.wait_for(20s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a->ready + b->ready + c->ready, 3);
    EXPECT_EQ(not_set_up->started.load(), 0);
    // The slowest takes 300 ms; one after another they would need 150 + 300 + 200 = 650 ms. Just
    // the lower bound is checked by the clock, and the overlap is shown by the counters.
    EXPECT_GE(took, 300ms);
    // Each one ended after all three had started: they ran at the same time.
    for (const auto& one : {a, b, c}) EXPECT_EQ(one->seen_started_at_end.load(), 3);

    // These take over the ids mcp-a and mcp-b, so the settings saved above count for them too.
    // Their delays are in hours, so ending within the test can only come from the cancellation.
    auto slow = std::make_shared<SlowStarter>("mcp-a", std::chrono::hours(1));
    auto slower = std::make_shared<SlowStarter>("mcp-b", std::chrono::hours(2));
    connectors->set_discovered({slow, slower});
    TaskHandle cancelled = runtime->spawn(prepare_connectors(*state));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Cancelling before both had started could end the task without reaching their waits, and the
    // count of 2 would fail. The deadline keeps the loop finite.
    while (slow->started + slower->started < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    cancelled.cancel();
    ASSERT_TRUE(cancelled.wait_for(20s));
    EXPECT_EQ(slow->cancelled + slower->cancelled, 2);
}

TEST_F(ConnectorsForModel, WithoutConnectorsToPrepareNoSettingsAreRead) {
    // Comparing the number of store calls before and after leaves out whatever the fixture did
    // while setting up.
    const auto before = store->calls().size();
    await_now(prepare_connectors(*state));
    EXPECT_EQ(store->calls().size(), before);
}

}  // namespace
}  // namespace brelin
