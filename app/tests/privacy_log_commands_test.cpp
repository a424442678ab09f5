// Privacy in the program over a real privacy file sealed by the program's vault. The privacy log's commands
// through the dispatcher: rows written by the privacy service as the model calls write them, listed with
// their request, shown with and without real values, searched by a real name, cleared; the role gate and a
// store that cannot open. Also the guard of private database files, task events and app pages with real
// values.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/connectors/registry.hpp"
#include "app/desktop/events.hpp"
#include "app/pages/widget_reveal.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/startup/install_connectors.hpp"
#include "app/state/privacy_vault.hpp"
#include "app/tests/test_app.hpp"
#include "app/vault/vault.hpp"
#include "core/clarifier/client.hpp"
#include "core/privacy/placeholders.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Fixture with an opened vault and an installed privacy service, so tests can mint placeholders,
// write log rows and send commands through the dispatcher of one app. No connector is private at
// the start: privacy counts as off until a test calls private_sqlite.
class PrivacyLogCommands : public ::testing::Test {
  protected:
    // The options are a parameter so that a derived fixture can start the app differently. The
    // variable is removed before open_vault runs, so the vault opens without it whatever the
    // environment of the test run holds.
    explicit PrivacyLogCommands(testing::TestApp::Options options = {}) : app(std::move(options)) {
        app.env.unset("MOXALT_VAULT_KEY");
        open_vault(*app.state);
        install_privacy(*app.state, registry_privacy(*app.state));
    }

    // Creates the value's placeholder in the privacy store and returns the token, written like
    // [name-ffffffff]. If the store gives no result, value() throws and the test fails here, not
    // at a later comparison with an empty token.
    std::string mint(PrivacyCategory category, const std::string& value) {
        AppState& state = *app.state;
        return with_privacy_store(
                   state.privacy, state.vault,
                   [&](PlaceholderStore& store) { return mint_placeholder(store, category, Json(value)); })
            .value();
    }
    // The model name is fixed, and the listing test compares against it. A row's task number ties
    // a tool row to the request of the same task; 0 is used for a row without one.
    void log(std::uint64_t task, std::string_view kind, std::string_view source, std::string_view sent) {
        app.state->services.privacy->log_model_call(task, kind, source, "anthropic/claude-sonnet-4-5", sent);
    }
    // For commands that must succeed. A failure is recorded without ending the test, and a null
    // value goes back. Json sorts object keys, so a check of the answer's key order has to use the
    // raw text instead.
    Json answer(std::string command, OrderedJson args = OrderedJson::object()) {
        testing::Answer got = app.call_with_token(std::move(command), std::move(args));
        EXPECT_TRUE(got.ok()) << got.error();
        return got.ok() ? Json::parse(*got.answer) : Json();
    }
    // The counterpart for commands that must fail. An unexpected success records a failure and
    // gives an empty string, which then also misses the expected text.
    std::string error(std::string command, OrderedJson args = OrderedJson::object()) {
        testing::Answer got = app.call_with_token(std::move(command), std::move(args));
        EXPECT_FALSE(got.ok());
        return got.ok() ? std::string() : got.error();
    }
    // Turns privacy on by making one SQLite file private. The settings cache is dropped last;
    // otherwise settings read before this call could stay in force. A failed ASSERT leaves just
    // this helper, and the calling test goes on.
    void private_sqlite(const fs::path& file) {
        ASSERT_TRUE(app.store->set_connector_values(
            "sqlite", {{"paths", file.string(), false}, {"privacy", "private", false}}));
        app.store->set_connector_enabled("sqlite", true);
        invalidate_connector_settings_cache(*app.state);
    }

    testing::TestApp app;
};

// The clarifier the state hands out logs what it sends into that state's privacy log.
TEST_F(PrivacyLogCommands, TheClarifierInForceLogsItsRequests) {
    private_sqlite(app.dir.path() / "shop.db");
    // The last argument is the model name, which the log row must show as "clarifier/small".
    app.state->clarifier.set(std::make_shared<ClarifierClient>("https://clarifier.example", "k", "small"));
    std::shared_ptr<ClarifierClient> client = clarifier_login_in_force(*app.state);
    ASSERT_NE(client, nullptr);
    clarifier_log(*client, "route", Json{{"request", "a dice roller"}});

    const Json entries = answer("privacy_log")["entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "clarifier");
    EXPECT_EQ(entries[0]["source"], "route");
    EXPECT_EQ(entries[0]["model"], "clarifier/small");
}

TEST_F(PrivacyLogCommands, ListShowSearchAndClear) {
    // Compared as raw text, which also fixes the key order. An empty log can be read while privacy
    // is off, and a search in it finds nothing without failing.
    EXPECT_EQ(*app.call_with_token("privacy_log").answer,
              R"({"total":{},"keep_days":30,"on":false,"entries":[]})");
    EXPECT_EQ(*app.call_with_token("privacy_log_search", {{"query", "x"}}).answer, "[]");

    const std::string ana = mint(PrivacyCategory::name, "Ana Silva");
    // The leading line break and spaces and the second line are there for the summary: its prompt
    // must come out as the first line with text, trimmed to "Write to" and the placeholder.
    log(7, "request", "", "\n  Write to " + ana + "\nabout the order");
    log(7, "tool", "sqlite_query", R"({"rows":[[")" + ana + R"("]],"rows_withheld":12})");
    // Task 0 has no request row, so this entry must be listed without a prompt.
    log(0, "clarifier", "classify", "[withheld]");

    // The three rows above were written while privacy was still off; they are kept, and the
    // listing now says "on".
    private_sqlite(app.dir.path() / "shop.db");
    const Json listing = answer("privacy_log");
    EXPECT_EQ(listing["on"], true);
    EXPECT_EQ(listing["keep_days"], 30);
    // Sums over the rows: the name placeholder stands once in the request and once in the tool
    // result, which gives 2; rows_withheld adds the 12 from the tool's JSON, not 1 for the field;
    // "[withheld]" counts 1.
    EXPECT_EQ(listing["total"], Json::parse(R"({"name":2,"rows_withheld":12,"withheld":1})"));
    ASSERT_EQ(listing["entries"].size(), 3u);
    // The newest entry comes first: index 0 is the clarifier row, 1 the tool row and 2 the
    // request.
    const Json& tool = listing["entries"][1];
    std::vector<std::string> keys;
    for (const auto& [key, value] : tool.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"at", "counts", "id", "kind", "model", "prompt", "source", "task"}));
    EXPECT_EQ(tool["kind"], "tool");
    EXPECT_EQ(tool["source"], "sqlite_query");
    EXPECT_EQ(tool["model"], "anthropic/claude-sonnet-4-5");
    EXPECT_EQ(tool["task"], 7);
    // The tool row's own text is JSON; its prompt is borrowed from the request logged for the same
    // task 7.
    EXPECT_EQ(tool["prompt"], "Write to " + ana);
    EXPECT_EQ(tool["counts"], Json::parse(R"({"name":1,"rows_withheld":12})"));
    EXPECT_EQ(listing["entries"][2]["prompt"], "Write to " + ana);
    EXPECT_FALSE(listing["entries"][0].contains("prompt"));
    // The answer's own order: the summary's keys as the window reads them.
    const std::string text = *app.call_with_token("privacy_log").answer;
    // An entry starts with its id, and model stands before counts. Sorted keys would put "at"
    // first and counts before model, so this fails if the answer is built from a sorting JSON
    // type.
    EXPECT_NE(text.find(R"({"id":)"), std::string::npos);
    EXPECT_LT(text.find(R"("model":)"), text.find(R"("counts":)"));

    const std::int64_t request = listing["entries"][2]["id"];
    // The text is cut at each placeholder: text before, the placeholder with its kind, text after.
    // Unlike the summary, the parts keep the leading line break and spaces. Without reveal the
    // middle part shows the token itself and real is false.
    const Json hidden = answer("privacy_log_entry", {{"id", request}, {"reveal", false}});
    EXPECT_EQ(hidden["parts"], Json::parse(R"([{"text":"\n  Write to "},{"text":")" + ana +
                                           R"(","kind":"name","placeholder":")" + ana +
                                           R"(","real":false},{"text":"\nabout the order"}])"));
    EXPECT_FALSE(hidden.contains("prompt"));
    const Json shown = answer("privacy_log_entry", {{"id", request}, {"reveal", true}});
    EXPECT_EQ(shown["parts"][1]["text"], "Ana Silva");
    EXPECT_EQ(shown["parts"][1]["real"], true);
    const Json laid_out =
        answer("privacy_log_entry", {{"id", tool["id"].get<std::int64_t>()}, {"reveal", false}});
    // The row was logged as compact JSON but is shown indented by two spaces. The first part ends
    // right after the opening quote of the string, where the placeholder begins.
    EXPECT_EQ(laid_out["parts"][0]["text"], "{\n  \"rows\": [\n    [\n      \"");

    // The rows hold placeholders, not the name, so a hit shows that the search goes through the
    // real values. Letter case is ignored and part of a name is enough; ids come newest first,
    // without the clarifier row.
    EXPECT_EQ(answer("privacy_log_search", {{"query", "SILVA"}}),
              Json::array({listing["entries"][1]["id"], request}));
    // A blank query matches nothing; it does not list the whole log.
    EXPECT_EQ(answer("privacy_log_search", {{"query", "  "}}), Json::array());

    EXPECT_EQ(*app.call_with_token("privacy_log_clear").answer, "null");
    EXPECT_EQ(answer("privacy_log")["entries"], Json::array());
    EXPECT_EQ(error("privacy_log_entry", {{"id", request}, {"reveal", true}}),
              "That log entry is no longer kept.");
    // Clearing removes the log rows but keeps the placeholders, so older text that holds the token
    // can still be restored.
    EXPECT_EQ(app.state->services.privacy->reveal_in_text(ana), "Ana Silva");
}

TEST_F(PrivacyLogCommands, ArgumentsAndAStoreThatCannotOpen) {
    // A missing key is reported before the entry is looked up, so the error names reveal although
    // no entry 1 was written.
    EXPECT_EQ(error("privacy_log_entry", {{"id", 1}}),
              "command privacy_log_entry missing required key reveal");
    EXPECT_EQ(app.call("privacy_log", R"({"token":"wrong"})").ok(), false);
    // The privacy file's place is taken by a folder: every command says why.
    fs::create_directories(privacy_db_path());
    for (const char* command : {"privacy_log", "privacy_log_clear"})
        EXPECT_TRUE(error(command).starts_with("Privacy is on, but its placeholders can't be opened ("))
            << command;
    // The store is opened before the blank query is answered, so the same query that gives an
    // empty list elsewhere reports the error here.
    EXPECT_TRUE(
        error("privacy_log_search", {{"query", " "}}).starts_with("Privacy is on, but its placeholders"));
    EXPECT_TRUE(error("privacy_log_entry", {{"id", 1}, {"reveal", false}})
                    .starts_with("Privacy is on, but its placeholders"));
}

// The same app with the server library option on, for the test that signs in under different
// roles.
class PrivacyLogOnAServer : public PrivacyLogCommands {
  protected:
    PrivacyLogOnAServer() : PrivacyLogCommands(testing::TestApp::Options{.server_library = true}) {}
};

TEST_F(PrivacyLogOnAServer, OnlyAdministratorsAndPowerUsers) {
    struct {
        Role role;
        bool allowed;
    } cases[] = {{Role::Administrator, true},
                 {Role::PowerUser, true},
                 {Role::VerifiedUser, false},
                 {Role::User, false},
                 {Role::Guest, false}};
    for (const auto& c : cases) {
        // One app serves every round, so the role must take effect on the next call and leave
        // nothing of the previous one behind.
        app.sign_in(c.role);
        for (const char* command : {"privacy_log", "privacy_log_clear"}) {
            testing::Answer got = app.call_with_token(command);
            if (c.allowed) {
                EXPECT_TRUE(got.ok()) << command << " " << got.error();
            } else {
                EXPECT_EQ(got.error(), "Your account cannot use the Tools menu.") << command;
            }
        }
    }
}

TEST_F(PrivacyLogCommands, ThePrivacyGuardRefusesAPrivateDatabaseFile) {
    const fs::path data = app.dir.path() / "data";
    fs::create_directories(data / "sub");
    // The capital letter matters: the checks below use "shop.db" as another file and "SHOP.DB"
    // inside a command.
    const fs::path shop = data / "Shop.db";
    std::ofstream(shop) << "SQLite format 3";
    fs::create_symlink(shop, data / "link.db");
    fs::create_hard_link(shop, data / "hard.db");
    fs::copy_file(shop, data / "copy.db");
    std::shared_ptr<PrivacyService> privacy = app.state->services.privacy;
    // The guard takes a file path or a command line; read and run each fill one side and leave the
    // other empty.
    auto read = [&](const fs::path& path) {
        return privacy->guard_private_database_files({path, std::nullopt});
    };
    auto run = [&](const std::string& command) {
        return privacy->guard_private_database_files({std::nullopt, command});
    };
    // Privacy off: nothing refused.
    EXPECT_EQ(read(shop), std::nullopt);
    EXPECT_EQ(run("sqlite3 " + shop.string()), std::nullopt);

    private_sqlite(shop);
    const std::string file_text =
        "This database file is protected by the SQLite connector's privacy setting. Read it with "
        "sqlite_query "
        "instead.";
    // Four ways to name one file: its own path, a path with "..", a symbolic link and a hard link.
    // A hard link has a full path of its own, so comparing resolved paths alone would miss it.
    for (const fs::path& path : {shop, data / "sub" / ".." / "Shop.db", data / "link.db", data / "hard.db"})
        EXPECT_EQ(read(path), file_text) << path;
    // A copy has the same bytes but is a separate file, so it may be read.
    EXPECT_EQ(read(data / "copy.db"), std::nullopt);
    EXPECT_EQ(read(data / "shop.db"), std::nullopt);  // another letter case is another file here
    const std::string command_text =
        "This command would reach the SQLite database around its privacy setting. Use the connector's tools "
        "instead (they keep personal data out of what you see).";
    // Commands are matched more loosely than paths. /tmp/SHOP.DB is not the private file, yet its
    // name matches when letter case and folder are ignored, so the command is refused.
    EXPECT_EQ(run("cat /tmp/SHOP.DB | xxd"), command_text);
    // Here the program name is enough: x.db has nothing to do with the private file.
    EXPECT_EQ(run("SQLITE3 x.db"), command_text);
    EXPECT_EQ(run("ls -la"), std::nullopt);
    EXPECT_EQ(run("psql -c 'select 1'"), std::nullopt);
}

TEST_F(PrivacyLogCommands, TaskEventsReachThePageWithTheRealValues) {
    auto desktop = std::make_shared<testing::RecordingDesktop>();
    app.state->services.desktop = desktop;
    emit_task_event(*app.state, 4, "agent://done", OrderedJson{{"text", "no placeholder"}, {"task", 99}});
    // An event without a placeholder must not create the privacy file. The check stands before
    // mint, which opens the store.
    EXPECT_FALSE(fs::exists(privacy_db_path()));
    const std::string ana = mint(PrivacyCategory::name, "Ana Silva");
    emit_task_event(*app.state, 4, "agent://render",
                    OrderedJson{{"id", ana},
                                {"deep", {{"list", OrderedJson::array({OrderedJson{{"t", "To " + ana}}})}}}});
    auto events = desktop->events();
    ASSERT_EQ(events.size(), 2u);
    // The payload's own task 99 is replaced by the sender's 4, and the key keeps its place behind
    // text.
    EXPECT_EQ(to_json_text(events[0].payload), R"({"text":"no placeholder","task":4})");
    EXPECT_EQ(events[1].payload["deep"]["list"][0]["t"], "To Ana Silva");
    // The id keeps its token while the nested text is restored.
    EXPECT_EQ(events[1].payload["id"], ana);
    EXPECT_EQ(events[1].payload["task"], 4);
}

TEST_F(PrivacyLogCommands, TaskEventsWithPlaceholdersAreRestoredOnTheQueueAndKeepTheirOrder) {
    auto desktop = std::make_shared<testing::RecordingDesktop>();
    app.state->services.desktop = desktop;
    // The queue hands its jobs to this vector and the test runs them itself, so it can look at the
    // state before any restoring happens.
    std::vector<std::function<void()>> queued;
    app.state->services.task_events = std::make_shared<TaskEventQueue>(
        [&queued](std::function<void()> job) { queued.push_back(std::move(job)); });
    const std::string ana = mint(PrivacyCategory::name, "Ana Silva");
    emit_task_event(*app.state, 4, "agent://done", OrderedJson{{"text", "plain, nothing waits"}});
    emit_task_event(*app.state, 4, "agent://render", OrderedJson{{"text", "To " + ana}});
    emit_task_event(*app.state, 4, "agent://done", OrderedJson{{"text", "plain, after it"}});
    // The sender's thread sent only what came before the placeholder.
    ASSERT_EQ(desktop->events().size(), 1u);
    // The render event waits for its real value. The plain one sent after it waits too, although
    // it needs no restoring, since it would otherwise overtake the render event.
    ASSERT_EQ(queued.size(), 2u);
    for (auto& job : queued) job();
    // Emptied so that the last check can tell whether a new job was queued.
    queued.clear();
    auto events = desktop->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload["text"], "To Ana Silva");
    EXPECT_EQ(events[2].payload["text"], "plain, after it");
    // With nothing waiting any more, a plain event goes out at once again.
    emit_task_event(*app.state, 4, "agent://done", OrderedJson{{"text", "at once"}});
    EXPECT_EQ(desktop->events().size(), 4u);
    EXPECT_TRUE(queued.empty());
    // The queue's function refers to the local vector, which is gone when the test ends while the
    // app lives on in the fixture; so the queue is released first.
    app.state->services.task_events.reset();
}

TEST_F(PrivacyLogCommands, AnAppPageThatShowsPlaceholdersIsMadeOffTheMainThread) {
    const std::string ana = mint(PrivacyCategory::name, "Ana Silva");
    const std::string plain =
        app.state->widget_pages.register_widget_page(1, "<html><head></head><p>hi</p></html>");
    // Holds the known token twice, in an attribute and in the text, and one that was not minted.
    // The reveal map must list the known token once and leave the other out.
    const std::string shows = app.state->widget_pages.register_widget_page(
        1, "<html><head></head><p title=\"" + ana + "\">" + ana + " [name-ffffffff]</p></html>");
    const std::string unknown =
        app.state->widget_pages.register_widget_page(1, "<html><head></head><p>[name-ffffffff]</p></html>");
    auto host = [](const std::string& id) { return id + ".localhost"; };
    // No work is returned for a page without anything like a placeholder.
    EXPECT_FALSE(widget_request_off_main(app.state.get(), host(plain), "/" + plain));
    auto work = widget_request_off_main(app.state.get(), host(shows), "/" + shows);
    ASSERT_TRUE(work);
    WidgetResponse page = work();
    EXPECT_EQ(page.status, 200);
    const std::string values = "<script>window.__vqReveal={\"" + ana + "\":\"Ana Silva\"};</script><script>";
    EXPECT_NE(page.body.find(values), std::string::npos);
    // Before the runtime, so before any script of the app.
    EXPECT_LT(page.body.find(values), page.body.find("<style id=\"vq-tokens\">"));
    // The page also contains the code that sets the variable back to undefined.
    EXPECT_NE(page.body.find("__vqReveal = undefined"), std::string::npos);
    // Only unknown tokens: served without the scripts.
    auto other = widget_request_off_main(app.state.get(), host(unknown), "/" + unknown);
    // A token of the right form is enough to get work; that it has no value shows when the work
    // runs.
    ASSERT_TRUE(other);
    EXPECT_EQ(other().body.find("__vqReveal"), std::string::npos);
    // A page the scheme answers at once never carries them either.
    EXPECT_EQ(serve_widget_request(app.state.get(), host(shows), "/" + shows).body.find("__vqReveal"),
              std::string::npos);
    // Without a privacy service the same page gets no work, although it holds a placeholder.
    app.state->services.privacy = nullptr;
    EXPECT_FALSE(widget_request_off_main(app.state.get(), host(shows), "/" + shows));
}

}  // namespace
}  // namespace brelin
