// The nine connector commands through the real IPC entry and dispatcher.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "app/connectors/discovery.hpp"
#include "app/connectors/registry.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/tests/test_app.hpp"
#include "app/vault/vault.hpp"
#include "core/connectors/tests/fake_connectors.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

using testing::FieldsConnector;
using testing::TestApp;

// Stands in for the desktop so that a test can see which paths the app asks to open. The other
// calls do nothing, and setting `refuse` turns each later opening into a failure.
class RecordingOpener : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    // The path is recorded before `refuse` is looked at, so `opened` also grows on a call that
    // fails.
    std::expected<void, std::string> open_with_default_app(const std::string& path) override {
        opened.push_back(path);
        if (refuse) return std::unexpected(std::string("no file manager"));
        return {};
    }
    std::vector<std::string> opened;
    bool refuse = false;
};

// Sets only the four properties the tests vary. The default, placeholder, help and options stay
// empty, which is why they appear as "" and [] in the expected JSON of the weather connector.
FieldDef make_field(std::string key, std::string label, FieldKind kind, bool required = false) {
    FieldDef field;
    field.key = std::move(key);
    field.label = std::move(label);
    field.kind = kind;
    field.required = required;
    return field;
}

// Gives each test an app with an open vault and two plugins that differ where approval and set-up
// matter: `plugin` has a required password, `open_plugin` has no fields at all. Neither is
// approved at the start, so a test that wants to save weather settings must approve it first.
class ConnectorCommands : public ::testing::Test {
  protected:
    // `app` is declared before the two plugins and is therefore built first, so the body can
    // already use its vault and registry. The vault gets a key without a password because saving a
    // Password field has to seal it.
    ConnectorCommands() {
        cache_vault_password_mode(app.state->vault, false);
        set_vault_key(app.state->vault, SecretKey::random());
        plugin = std::make_shared<FieldsConnector>(
            "weather", "Weather",
            std::vector<FieldDef>{make_field("api_key", "API key", FieldKind::Password, true),
                                  make_field("city", "City", FieldKind::Text)},
            std::vector<ConnectorTool>{
                ConnectorTool{"weather_forecast", "Forecast", "d", Json::object(), ToolAccess::Read}});
        // The 64 letters 'a' are the hash that an approval must repeat. A test that approves with
        // another hash is either refused or leaves the plugin shown as changed.
        plugin->plugin = PluginInfo{"Acme",
                                    "1.0",
                                    {"api.example.com"},
                                    "",
                                    std::string(64, 'a'),
                                    "/home/p/connectors/weather/connector.toml",
                                    PluginInfo::Source::User};
        // With no required field, nothing remains to be filled in once this plugin is approved.
        // The approval test relies on that.
        open_plugin = std::make_shared<FieldsConnector>("notes", "Notes");
        open_plugin->plugin = PluginInfo{
            "", "", {}, "notes-server", std::string(64, 'b'), "/n/mcp.toml", PluginInfo::Source::Machine};
        app.state->services.connectors->set_discovered({plugin, open_plugin});
    }

    // Searches by id, so tests don't depend on a connector's position in the list. It gives back a
    // copy, or a null value when no entry has the id.
    OrderedJson entry(const testing::Answer& answer, std::string_view id) {
        for (const OrderedJson& item : answer.json())
            if (item["id"] == id) return item;
        return nullptr;
    }
    // Asks through the command again on each call, so the result reflects the state at that moment
    // and not an earlier answer. The check is an EXPECT because an ASSERT can't be used in a
    // function that returns a value.
    OrderedJson listed(std::string_view id) {
        auto list = app.call_with_token("get_connectors");
        EXPECT_TRUE(list.ok()) << list.error();
        return entry(list, id);
    }

    TestApp app;
    std::shared_ptr<FieldsConnector> plugin;
    std::shared_ptr<FieldsConnector> open_plugin;
};

TEST_F(ConnectorCommands, ListGivesEveryConnectorInTheRecordsKeyOrder) {
    // The approval comes first because saving a plugin's settings is refused without it. It is
    // written straight to the store, past the commands, so the settings cache has to be dropped by
    // hand before the next call.
    app.store->set_plugin_approval("weather", std::string(64, 'a'));
    invalidate_connector_settings_cache(*app.state);
    auto saved = app.call_with_token(
        "save_connector",
        {{"id", "weather"}, {"values", {{"api_key", "s3cret"}, {"city", " Oslo "}}}, {"enabled", true}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    std::vector<std::string> ids;
    for (const OrderedJson& item : saved.json()) ids.push_back(item["id"]);
    // The five built-in connectors lead, followed by the discovered ones in the order they were
    // handed to `set_discovered`.
    EXPECT_EQ(ids, (std::vector<std::string>{"email", "sqlite", "postgres", "sqlserver", "apps", "weather",
                                             "notes"}));

    // The comparison is on text because comparing parsed JSON would not pin the order of the keys.
    // The description, help and tools are copied from the answer itself, so a change in their
    // wording doesn't break the test. The first two are pasted in without escaping, which works as
    // long as they hold no quotes or backslashes.
    EXPECT_EQ(
        to_json_text(listed("apps")),
        R"({"id":"apps","name":"App library","description":")" + std::string(listed("apps")["description"]) +
            R"(","configured":false,"enabled":false,"ready":false,"fields":[{"key":"access","label":"Access","kind":"select","required":false,"default":"Read and write","placeholder":"","help":")" +
            std::string(listed("apps")["fields"][0]["help"]) +
            R"(","options":["Read and write","Read only"],"value":"Read and write","has_value":false,"unreadable":false}],"tools":)" +
            to_json_text(listed("apps")["tools"]) + R"(,"plugin":null})");
    // The password never comes back: its value is "" and only `has_value` tells that one is
    // stored. City was sent as " Oslo " and returns trimmed as "Oslo", with `has_value` false
    // although it has a value, so that flag can't be used to see whether a text field is filled.
    EXPECT_EQ(
        to_json_text(listed("weather")),
        R"({"id":"weather","name":"Weather","description":"A connector of the tests.","configured":true,"enabled":true,"ready":true,)"
        R"("fields":[{"key":"api_key","label":"API key","kind":"password","required":true,"default":"","placeholder":"","help":"","options":[],"value":"","has_value":true,"unreadable":false},)"
        R"({"key":"city","label":"City","kind":"text","required":false,"default":"","placeholder":"","help":"","options":[],"value":"Oslo","has_value":false,"unreadable":false}],)"
        R"("tools":[{"name":"weather_forecast","title":"Forecast","access":"read"}],)"
        R"("plugin":{"source":"user","publisher":"Acme","version":"1.0","hosts":["api.example.com"],"command":"","hash":")" +
            std::string(64, 'a') +
            R"(","path":"/home/p/connectors/weather/connector.toml","approved":true,"changed":false,"guide":"a connector of the tests."}})");

    // An empty password keeps the stored one.
    auto again = app.call_with_token(
        "save_connector",
        {{"id", "weather"}, {"values", {{"api_key", ""}, {"city", "Oslo"}}}, {"enabled", true}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(entry(again, "weather")["fields"][0]["has_value"], true);
    // Since api_key is required, the connector could not be ready if the empty password had
    // replaced the stored one.
    EXPECT_EQ(entry(again, "weather")["ready"], true);
}

TEST_F(ConnectorCommands, EdgeCases) {
    // Each row is one call and the exact error it must give. Nothing has been saved or approved
    // when the rows run, and the two rows that expect "Set the connector up first." and the one
    // that expects "Save the settings first." depend on that.
    struct Case {
        std::string command;
        OrderedJson args;
        std::string error;
    } cases[] = {
        {"set_connector_enabled", {{"id", "nothing"}, {"enabled", true}}, "Set the connector up first."},
        {"set_connector_enabled", {{"id", "apps"}, {"enabled", true}}, "Set the connector up first."},
        {"save_connector",
         {{"id", "nothing"}, {"values", OrderedJson::object()}, {"enabled", true}},
         "Unknown connector."},
        {"test_connector", {{"id", "nothing"}}, "Unknown connector."},
        {"clear_connector", {{"id", "nothing"}}, "Unknown connector."},
        {"approve_connector_plugin", {{"id", "nothing"}, {"hash", "x"}}, "Unknown connector."},
        {"approve_connector_plugin",
         {{"id", "apps"}, {"hash", "x"}},
         "That connector is built in and needs no approval."},
        {"approve_connector_plugin",
         {{"id", "weather"}, {"hash", std::string(64, 'c')}},
         "The connector changed while you were reviewing it. Review it again."},
        {"test_connector", {{"id", "apps"}, {"connection", "   "}}, "Save the settings first."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app.call_with_token(c.command, c.args).error(), c.error) << c.command;
    // The row with the wrong hash must not only be refused but also leave no approval behind.
    EXPECT_FALSE(app.store->plugin_approval("weather"));
    // The access value is the number 5 where text is expected, so the call fails on its arguments.
    // Only the start of the message is compared, leaving the detail after it open.
    EXPECT_TRUE(app.call_with_token("save_connector",
                                    {{"id", "apps"}, {"values", {{"access", 5}}}, {"enabled", true}})
                    .error()
                    .starts_with("invalid args `values` for command `save_connector`"));

    // A connector that is switched off can be tested, and a blank connection tests the whole connector.
    ASSERT_TRUE(app.call_with_token("save_connector",
                                    {{"id", "apps"}, {"values", OrderedJson::object()}, {"enabled", false}})
                    .ok());
    // The same kind of call failed in the table with "Save the settings first."; the saved record,
    // though empty and switched off, is what makes it pass now.
    auto tested = app.call_with_token("test_connector", {{"id", "apps"}, {"connection", "  "}});
    EXPECT_TRUE(tested.ok()) << tested.error();
}

// Approving alone completes a connector only when no field is required: notes becomes configured,
// enabled and ready in one step, while weather is approved but stays unconfigured until its API
// key is saved.
TEST_F(ConnectorCommands, ApprovalSetsUpAPluginWithoutRequiredFieldsOnly) {
    auto approved =
        app.call_with_token("approve_connector_plugin", {{"id", "notes"}, {"hash", std::string(64, 'b')}});
    ASSERT_TRUE(approved.ok()) << approved.error();
    OrderedJson notes = entry(approved, "notes");
    EXPECT_EQ(notes["configured"], true);
    EXPECT_EQ(notes["enabled"], true);
    EXPECT_EQ(notes["ready"], true);
    EXPECT_EQ(notes["plugin"]["approved"], true);

    auto weather =
        app.call_with_token("approve_connector_plugin", {{"id", "weather"}, {"hash", std::string(64, 'a')}});
    ASSERT_TRUE(weather.ok()) << weather.error();
    EXPECT_EQ(entry(weather, "weather")["configured"], false);
    EXPECT_EQ(entry(weather, "weather")["plugin"]["approved"], true);

    // Clearing forgets the approval with the settings.
    auto cleared = app.call_with_token("clear_connector", {{"id", "notes"}});
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(entry(cleared, "notes")["plugin"]["approved"], false);
    // With no approval stored there is nothing to differ from, so `changed` is false as well. It
    // turns true only when an approval exists for another hash, as in the next step with 'f'
    // against the plugin's 'b'.
    EXPECT_EQ(entry(cleared, "notes")["plugin"]["changed"], false);

    // An approval of another file shows as changed.
    app.store->set_plugin_approval("notes", std::string(64, 'f'));
    invalidate_connector_settings_cache(*app.state);
    EXPECT_EQ(listed("notes")["plugin"]["changed"], true);
}

// Covers a stored password that the current vault key can't open, first when the stored settings
// are tested and then when new values are passed in.
TEST_F(ConnectorCommands, TestOfAValueSealedElsewhereGetsTheNote) {
    app.store->set_plugin_approval("weather", std::string(64, 'a'));
    // Written directly to the store, because saving through the command would seal the value with
    // this vault's key and make it readable. The "v1:" prefix is the one sealed values carry.
    ASSERT_TRUE(app.store->set_connector_values(
        "weather", {{"api_key", "v1:sealed-on-another-computer", true}, {"city", "Oslo", false}}));
    app.store->set_connector_enabled("weather", true);
    invalidate_connector_settings_cache(*app.state);
    EXPECT_EQ(listed("weather")["fields"][0]["unreadable"], true);
    // The connector is approved and switched on, so the unreadable required password is what keeps
    // it from being ready.
    EXPECT_EQ(listed("weather")["ready"], false);
    // The required password is missing here: the stored-settings test names it, with the note.
    auto tested = app.call_with_token("test_connector", {{"id", "weather"}});
    EXPECT_EQ(tested.error(), "Fill in: API key.");
    // With values the test runs; the fake fails nothing, so a failing connector shows the note.
    struct Failing : FieldsConnector {
        using FieldsConnector::FieldsConnector;
        TextTask test(ConnectorValues) const override {
            co_return std::unexpected(std::string("Login failed."));
        }
    };
    // It keeps the id, fields and plugin details of the connector it replaces. The stored values
    // belong to the id and the approval to the hash, so both still apply.
    auto failing = std::make_shared<Failing>("weather", "Weather", plugin->fields());
    failing->plugin = plugin->plugin;
    app.state->services.connectors->set_discovered({failing});
    // The submitted "new" fills the required field, so the check for missing fields passes and the
    // connector's own test runs. The saved password is still unreadable, and that is why the note
    // follows the error.
    auto failed =
        app.call_with_token("test_connector", {{"id", "weather"}, {"values", {{"api_key", "new"}}}});
    EXPECT_EQ(failed.error(),
              "Login failed. (A password saved for this connector can't be opened on this computer: it was "
              "saved on "
              "another one. Enter it again, or set a vault password in /security on each computer.)");
}

TEST_F(ConnectorCommands, UnreadableLibraryStillLists) {
    // Another program broke the library's connector tables.
    sqlite3* db = nullptr;
    // Opens the app's own library file over a second connection, so the app isn't told of the
    // change.
    ASSERT_EQ(sqlite3_open((app.dir.path() / "home" / "library.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE connector_values", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Without this a cached copy of the settings could answer and the missing table would go
    // unnoticed.
    invalidate_connector_settings_cache(*app.state);
    auto list = app.call_with_token("get_connectors");
    ASSERT_TRUE(list.ok()) << list.error();
    for (const OrderedJson& item : list.json()) EXPECT_EQ(item["configured"], false) << item["id"];
}

TEST_F(ConnectorCommands, FolderIsMadeOnlyToOpenIt) {
    auto desktop = std::make_shared<RecordingOpener>();
    app.state->services.desktop = desktop;
    const auto folder = app.dir.path() / "home" / "connectors";
    // With `open` false the command only answers the path; the checks below show that it creates
    // no folder and opens nothing.
    auto shown = app.call_with_token("connectors_folder", {{"open", false}});
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_EQ(shown.json(), folder.string());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(desktop->opened.empty());

    auto opened = app.call_with_token("connectors_folder", {{"open", true}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions. 0700 leaves the folder to its
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(desktop->opened, std::vector<std::string>{folder.string()});
    // The folder exists by now, so the failure comes from the desktop, whose reason is appended to
    // the app's own text.
    desktop->refuse = true;
    EXPECT_EQ(app.call_with_token("connectors_folder", {{"open", true}}).error(),
              "Could not open the file: no file manager");
}

TEST_F(ConnectorCommands, ProblemsAnswerTheLastScan) {
    const auto folder = app.dir.path() / "home" / "connectors" / "bad";
    std::filesystem::create_directories(folder);
    // The id is a number, which makes the file a bad connector description. It must be in place
    // before the rescan, because the problems command reports what the last scan found.
    std::ofstream(folder / "mcp.toml") << "id = 5\n";
    auto rescanned = app.call_with_token("rescan_connectors");
    // One bad file doesn't fail the rescan; it is only listed as a problem.
    ASSERT_TRUE(rescanned.ok()) << rescanned.error();
    auto problems = app.call_with_token("get_connector_problems");
    ASSERT_TRUE(problems.ok());
    ASSERT_EQ(problems.json().size(), 1u);
    EXPECT_EQ(problems.json()[0]["path"], (folder / "mcp.toml").string());
    EXPECT_TRUE(std::string(problems.json()[0]["error"]).starts_with("mcp.toml: TOML parse error at line 1"));
}

// Uses its own app instead of the fixture, since it needs a server library and a signed-in account
// with the User role. The commands are called without arguments, so the refusal has to come before
// any complaint about missing ones.
TEST(ConnectorCommandsGate, TheSixChangingCommandsAreRefusedToUsers) {
    TestApp app({.server_library = true});
    app.sign_in(Role::User);
    for (const char* command : {"save_connector", "set_connector_enabled", "test_connector",
                                "clear_connector", "approve_connector_plugin", "rescan_connectors"})
        EXPECT_EQ(app.call_with_token(command).error(), "Your account cannot use the Tools menu.") << command;
    // These two only read, so the role must not stop them. The check excludes just that one
    // refusal and says nothing about the rest of the answer.
    for (const char* command : {"get_connectors", "get_connector_problems"})
        EXPECT_NE(app.call_with_token(command).error(), "Your account cannot use the Tools menu.") << command;
}

}  // namespace
}  // namespace brelin
