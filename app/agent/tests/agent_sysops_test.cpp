// The agent's road for system operations and connectors' tools: the approval and its wait, the in-app
// browser, web pictures held to the person's limit, the cut for the model, the privacy guard, and the masking
// of database connectors' results, over a real library, real bash and a loopback web server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/agent/agent_tool.hpp"
#include "app/agent/tests/agent_fixture.hpp"
#include "app/approval/approvals.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "core/http/client.hpp"
#include "core/privacy/privacy.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"

namespace brelin::testing {
namespace {
using namespace std::chrono_literals;

// Privacy with masking forced on: it knows a connection's structure once a schema came with a call, refuses
// reading one file, and records what it was asked.
class ForcedPrivacy : public PrivacyService {
  public:
    bool model_privacy_applies(std::string_view) override { return false; }
    // The text passes through unchanged, so the tests can compare answers word for word.
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        return std::string(text);
    }
    // The schema tool itself never needs a schema; otherwise fetching one would ask for another.
    // For the rest the answer is yes until mask_query_result has been given a schema.
    bool needs_schema(std::string_view, std::string_view tool, const Json&, const PrivacySettings&) override {
        std::lock_guard lock(mutex);
        return !tool.ends_with("_schema") && !known;
    }
    // The real result is dropped for a fixed object, so an answer that slipped past masking would
    // differ from it. The record notes whether a schema came along.
    std::expected<Json, std::string> mask_query_result(std::string_view, std::string_view tool, const Json&,
                                                       const PrivacySettings&,
                                                       const std::optional<Json>& schema, Json) override {
        std::lock_guard lock(mutex);
        // Never set back, so one schema serves all later queries of the test.
        if (schema) known = true;
        masked.push_back(std::string(tool) + (schema ? " with schema" : ""));
        return Json{{"masked", true}};
    }
    // Only the file name is compared, so the file does not have to exist for the guard to refuse
    // it.
    std::optional<std::string> guard_private_database_files(const FileUse& use) override {
        if (use.read_path && use.read_path->filename() == "private.sqlite")
            return "This database file is protected by the SQLite connector's privacy setting. Read it with "
                   "sqlite_query instead.";
        return std::nullopt;
    }
    std::mutex mutex;
    bool known = false;
    std::vector<std::string> masked;
};

class AgentSysops : public ::testing::Test {
  protected:
    // Destroying a std::thread that is still joinable ends the program, and this one uses `app`.
    // Joining here covers tests that do not join themselves or that leave early through a failed
    // ASSERT.
    void TearDown() override {
        if (person.joinable()) person.join();
    }
    ToolAnswer call(std::string name, Json input) {
        auto context = app.context(conversation);
        ToolAnswer answer = run_here(run_agent_tool(*context, std::move(name), std::move(input)));
        // The wait is copied out of the turn's record because the context ends with this call.
        waited = context->record.row.wait_ms;
        return answer;
    }
    // The person answers the next card with `decision` after `delay`.
    void answer_card(Decision decision, std::chrono::milliseconds delay = 0ms) {
        // Has to be called before the tool call, which blocks until the card is answered. A test
        // that needs a second answer joins the first thread before that, since assigning over a
        // joinable thread ends the program.
        person = std::thread([this, decision, delay] {
            std::optional<PageEvent> card = app.desktop->wait_for("approval://request");
            ASSERT_TRUE(card);
            std::this_thread::sleep_for(delay);
            resolve_approval(app.state(), card->payload["id"].get<std::string>(), decision);
        });
    }

    AgentApp app;
    Conversation conversation;
    std::thread person;
    std::int64_t waited = 0;
};

TEST_F(AgentSysops, RunCommandOnTheApproval) {
    answer_card(Decision::Once);
    // The answer is compared as whole text, which works because the JSON keys come out in
    // alphabetical order.
    EXPECT_EQ(call("run_command", json_of(R"({"command":"echo hi"})")),
              ToolAnswer::ok(R"({"exit_code":0,"stderr":"","stdout":"hi\n"})"));
    person.join();
    const std::vector<PageEvent> cards = app.events("approval://request");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].payload["title"], "Run a command");
    EXPECT_EQ(cards[0].payload["origin"], "agent");

    // Empties the record so that the second wait does not start with the first card still in it.
    app.desktop->clear();
    answer_card(Decision::Deny, 60ms);
    EXPECT_EQ(call("run_command", json_of(R"({"command":"echo hi"})")),
              ToolAnswer::error("The user denied this action."));
    // sleep_for lasts at least the time asked for but may last longer, so only the lower bound of
    // the recorded wait is checked.
    EXPECT_GE(waited, 60) << "the person's wait";
}

TEST_F(AgentSysops, OpenUrlGoesToTheBrowserView) {
    answer_card(Decision::Once);
    EXPECT_EQ(call("open_url", json_of(R"({"url":"example.org/a"})")),
              ToolAnswer::ok("Opened \"https://example.org/a\" in the browser view. The user can browse from "
                             "there; keep any reply to one short sentence."));
    const std::vector<PageEvent> opened = app.events("browser://open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].payload["url"], "https://example.org/a");
    EXPECT_EQ(opened[0].payload["task"], 7);
}

TEST_F(AgentSysops, ErrorsOfParseAndGuard) {
    EXPECT_EQ(call("no_such_tool", Json::object()), ToolAnswer::error("Unknown tool `no_such_tool`."));
    // Replaces the privacy service of the running state, so the next call meets the guard. Nobody
    // is set to answer a card, as the refusal has to come first.
    app.state().services.privacy = std::make_shared<ForcedPrivacy>();
    EXPECT_EQ(call("read_file", json_of(R"({"path":"/tmp/private.sqlite"})")),
              ToolAnswer::error("This database file is protected by the SQLite connector's privacy setting. "
                                "Read it with sqlite_query instead."));
    EXPECT_TRUE(app.events("approval://request").empty()) << "refused before anyone is asked";
}

TEST(CutForModel, LongResultsAndBase64Bodies) {
    // {"t":"…"} of 150,000 bytes in all.
    const Json long_result = Json{{"t", std::string(149'992, 'a')}};
    // The wrapping {"t":""} takes 8 bytes, and 149,992 + 8 = 150,000. The cut keeps the first
    // 100,000 bytes and reports the other 50,000.
    ASSERT_EQ(long_result.dump().size(), 150'000u);
    EXPECT_EQ(cut_for_model(long_result),
              long_result.dump().substr(0, 100'000) + "\n…[truncated 50000 bytes]");
    const Json short_result = Json{{"t", "short"}};
    EXPECT_EQ(cut_for_model(short_result), short_result.dump());
    // A Base64 body is never cut; what else is long still is.
    const Json picture = Json{{"body", std::string(300'000, 'Q')}, {"encoding", "base64"}, {"status", 200}};
    EXPECT_EQ(cut_for_model(picture), picture.dump());
    // Without the `encoding` field the same 300,000 characters are cut like any long result, to
    // 100,000 bytes and the note.
    const Json text_body = Json{{"body", std::string(300'000, 'Q')}, {"status", 200}};
    EXPECT_EQ(cut_for_model(text_body).size(), 100'000u + std::string("\n…[truncated 200032 bytes]").size());
}

TEST_F(AgentSysops, WebPicturesKeepToThePersonsLimit) {
    const std::string png = make_picture(2000, 1000, {0, 0, 0}, ".png", true);
    httplib::Server server;
    // The handlers hold `png` by reference, so it is declared before the server and outlives it.
    server.Get("/picture.png",
               [&](const httplib::Request&, httplib::Response& r) { r.set_content(png, "image/png"); });
    server.Get("/text",
               [&](const httplib::Request&, httplib::Response& r) { r.set_content("plain", "text/plain"); });
    server.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
    // The system picks a free port, which keeps test runs from colliding. Listening blocks, so it
    // gets its own thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The HTTP client runs on this loop, which is local to the test, while the state that holds
    // the client belongs to the fixture and lives longer. That is why the client is let go by hand
    // at the end.
    std::unique_ptr<Runtime> loop = Runtime::start({.io_threads = 1, .blocking_threads = 1});
    app.state().http = *http::Client::open(http::shared_client_options(&loop->io()));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    std::vector<std::size_t> sizes;
    // A setting of 5 is checked against 10 KiB (10,240 bytes) and one of 500 against 150 KiB
    // (153,600 bytes), so a very large setting does not lift the limit without end.
    for (auto [setting, budget] : {std::pair{5u, 10u * 1024}, std::pair{500u, 150u * 1024}}) {
        // The lock lasts for this statement only, so it is free again before the tool call starts.
        app.state().config.lock()->web_image_kb = setting;
        answer_card(Decision::Once);
        const ToolAnswer answer = call("http_request", Json{{"url", base + "/picture.png"}});
        // The thread has to be joined before the next round assigns a new one to `person`.
        person.join();
        app.desktop->clear();
        ASSERT_FALSE(answer.is_error) << answer.text.substr(0, 300);
        const Json result = parse_json(answer.text).value();
        EXPECT_EQ(result["encoding"], "base64");
        // The server sent a PNG, so the picture was encoded again to fit, and the header names the
        // new format. `bytes` is the size that is held to the budget.
        EXPECT_EQ(result["headers"]["content-type"], "image/jpeg");
        EXPECT_LE(result["bytes"].get<std::size_t>(), budget) << setting;
        sizes.push_back(result["bytes"].get<std::size_t>());
    }
    // The first size was at most 10,240 bytes, so a second one above that shows that the setting
    // has an effect.
    EXPECT_GT(sizes[1], 10u * 1024) << "the larger limit keeps a larger picture";
    // A body that is no picture comes back as text when the model did not ask for Base64.
    answer_card(Decision::Once);
    const ToolAnswer text = call("http_request", Json{{"url", base + "/text"}});
    EXPECT_EQ(parse_json(text.text).value()["body"], "plain");
    // The client goes before its loop does. Then stop() makes the listening call return, without
    // which the join would not end.
    app.state().http.reset();
    server.stop();
    serving.join();
}

TEST_F(AgentSysops, DatabaseResultsAreMaskedAfterOneSchemaCall) {
    auto connectors = std::make_shared<FakeConnectorTools>(std::vector<FakeConnector>{
        {"sqlite",
         "SQLite",
         {{"sqlite_query", "Query", ToolAccess::Read}, {"sqlite_schema", "Schema", ToolAccess::Read}},
         true}});
    PrivacySettings settings;
    // This setting on the connector asks for masking; the test on dropped origins leaves it out.
    settings.mode = PrivacyMode::private_;
    connectors->privacy = settings;
    app.state().connector_tools = connectors;
    auto privacy = std::make_shared<ForcedPrivacy>();
    app.state().services.privacy = privacy;

    // The first query finds no schema known, so the tool fetches one itself and masks with it. The
    // second query needs no more than its own call, and the third call asks for the schema
    // directly. Nobody answers a card, as these Read tools go ahead without one.
    const Json query = json_of(R"({"database":"sales","sql":"select 1"})");
    EXPECT_EQ(call("sqlite_query", query), ToolAnswer::ok(R"({"masked":true})"));
    EXPECT_EQ(call("sqlite_query", query), ToolAnswer::ok(R"({"masked":true})"));
    EXPECT_EQ(call("sqlite_schema", json_of(R"({"database":"sales"})")),
              ToolAnswer::ok(R"({"masked":true})"));
    // Four connector calls come from three tool calls; the second entry is the schema fetched for
    // the first query.
    EXPECT_EQ(connectors->called(),
              (std::vector<std::string>{"sqlite_query", "sqlite_schema", "sqlite_query", "sqlite_schema"}));
    // Only three results are masked: the schema fetched on the side is used for masking and is not
    // itself an answer to the model.
    EXPECT_EQ(privacy->masked,
              (std::vector<std::string>{"sqlite_query with schema", "sqlite_query", "sqlite_schema"}));
}

TEST_F(AgentSysops, WithoutMaskingOriginsAreDropped) {
    auto connectors = std::make_shared<FakeConnectorTools>(
        std::vector<FakeConnector>{{"mail", "Mail", {{"mail_list", "List", ToolAccess::Read}}, true}});
    // `origins` comes with the result but is not meant for the model, so the answer below holds
    // `rows` alone.
    connectors->answer = [](const ConnectorToolCall&) { return Json{{"rows", 2}, {"origins", {"a"}}}; };
    app.state().connector_tools = connectors;
    EXPECT_EQ(call("mail_list", Json::object()), ToolAnswer::ok(R"({"rows":2})"));
}

}  // namespace
}  // namespace brelin::testing
