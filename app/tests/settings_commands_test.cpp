// The settings commands through the dispatcher: clamps, answers, persistence and failures.
#include <gtest/gtest.h>

#include "app/desktop/autostart.hpp"
#include "app/tests/test_app.hpp"

namespace brelin {
namespace {

using testing::TestApp;

// Returns the keys in the order the record holds them, so a comparison fixes the order of an
// answer's fields as well as their names.
std::vector<std::string> keys_of(const OrderedJson& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(SettingsCommands, SwitchesAreSavedAndAnsweredWithTheStatus) {
    TestApp app;
    struct Case {
        std::string command, key;
        // A pointer to member lets one loop read the matching field of any loaded Config.
        bool Config::*member;
    };
    const Case cases[] = {
        {"set_auto_fix", "auto_fix", &Config::auto_fix},
        {"set_coach", "coach", &Config::coach},
        {"set_coach_ask", "coach_ask", &Config::coach_ask},
        {"set_coach_clarifier", "coach_clarifier", &Config::coach_clarifier},
        {"set_stub_app_images", "stub_app_images", &Config::stub_app_images},
    };
    for (const Case& c : cases) {
        // One of the two values differs from what the switch held at first, so a command that
        // changes nothing cannot pass both rounds.
        for (bool value : {true, false}) {
            auto answer = app.call_with_token(c.command, {{"enabled", value}});
            ASSERT_TRUE(answer.ok()) << c.command << ": " << answer.error();
            // The count makes a field added to or dropped from the status record show up here.
            EXPECT_EQ(answer.json().size(), 41u);  // the status record
            EXPECT_EQ(answer.json()[c.key], value) << c.command;
            // The settings are read again from the file, which proves the save and not just the
            // value in memory.
            EXPECT_EQ(load_config_from(app.config_file()).*c.member, value) << c.command;
        }
        EXPECT_EQ(app.call(c.command, R"({"token":"wrong","enabled":true})").error(), "unauthorized");
        EXPECT_EQ(app.call_with_token(c.command).error(),
                  "command " + c.command + " missing required key enabled");
    }
}

// A number outside the range is not refused but moved to the nearest bound, and the stored value
// is what the answer reports. For example, 2000 minutes becomes 1440 and 5 kb becomes 10. The
// bounds themselves pass unchanged, which catches a limit that is off by one.
TEST(SettingsCommands, NumbersAreBroughtIntoTheirRange) {
    TestApp app;
    struct Case {
        std::string command, arg;
        std::uint64_t given, stored;
    };
    const Case cases[] = {
        {"set_inbox_check_minutes", "minutes", 0, 3},
        {"set_inbox_check_minutes", "minutes", 2000, 1440},
        {"set_inbox_check_minutes", "minutes", 3, 3},
        {"set_inbox_check_minutes", "minutes", 1440, 1440},
        {"set_web_image_kb", "kb", 5, 10},
        {"set_web_image_kb", "kb", 151, 150},
        {"set_web_image_kb", "kb", 10, 10},
        {"set_window_columns", "columns", 0, 1},
        {"set_window_columns", "columns", 25, 20},
        {"set_window_columns", "columns", 1, 1},
        {"set_window_columns", "columns", 20, 20},
    };
    for (const Case& c : cases) {
        auto answer = app.call_with_token(c.command, {{c.arg, c.given}});
        ASSERT_TRUE(answer.ok()) << c.command << ": " << answer.error();
        Config saved = load_config_from(app.config_file());
        // The three settings have fields of different names in Config and in the answer, so each
        // command picks its own pair to compare.
        if (c.command == "set_inbox_check_minutes") {
            EXPECT_EQ(saved.inbox_check_minutes, c.stored);
            EXPECT_EQ(answer.json()["inbox_check_minutes"], c.stored);
        } else if (c.command == "set_web_image_kb") {
            EXPECT_EQ(saved.web_image_kb, c.stored);
            EXPECT_EQ(answer.json()["web_image_kb"], c.stored);
        } else {
            EXPECT_EQ(saved.window_columns, c.stored);
            EXPECT_EQ(answer.json()["window_columns"], c.stored);  // the settings view, not the status
        }
    }
    // These values fail while the argument is read, before any clamping: a negative number, a
    // fraction, a string, and 4294967296, which is 2^32 and so one more than 32 unsigned bits can
    // hold. The JSON is put together as text so that each literal arrives exactly as written.
    for (std::string bad : {"-1", "2.5", "\"5\"", "4294967296"}) {
        auto answer = app.call("set_inbox_check_minutes", R"({"token":")" + std::string(testing::kTestToken) +
                                                              R"(","minutes":)" + bad + "}");
        EXPECT_TRUE(
            answer.error().starts_with("invalid args `minutes` for command `set_inbox_check_minutes`: "))
            << answer.error();
    }
    // 1440 comes from the last accepted minutes case in the table above, so the refused values
    // have left the setting alone.
    EXPECT_EQ(app.state->config.get().inbox_check_minutes, 1440u);
}

// The value changes in memory first and is not rolled back when writing fails. The caller gets the
// error, while later reads in the same run show the new value. Both kinds of answer are covered:
// the status for the switch and the settings view for the columns.
TEST(SettingsCommands, AFailedSaveKeepsTheNewValueInMemory) {
    TestApp app;
    app.break_settings_folder();
    auto answer = app.call_with_token("set_coach", {{"enabled", false}});
    EXPECT_TRUE(answer.error().starts_with("Could not save settings: ")) << answer.error();
    EXPECT_EQ(app.call_with_token("get_status").json()["coach"], false);
    auto columns = app.call_with_token("set_window_columns", {{"columns", 7}});
    EXPECT_TRUE(columns.error().starts_with("Could not save settings: "));
    EXPECT_EQ(app.call_with_token("get_settings").json()["window_columns"], 7);
}

TEST(SettingsCommands, TheSettingsView) {
    TestApp app;
    auto view = app.call_with_token("get_settings");
    ASSERT_TRUE(view.ok()) << view.error();
    // The vector is compared in order, so moving a field in the view fails the test as well.
    EXPECT_EQ(keys_of(view.json()), (std::vector<std::string>{"window_columns", "saved_apps", "library_path",
                                                              "storage", "allowed_hosts", "max_upload_mb"}));
    EXPECT_EQ(view.json()["window_columns"], 4);
    EXPECT_EQ(view.json()["saved_apps"], 0);
    EXPECT_EQ(view.json()["library_path"], app.store->location());
    EXPECT_EQ(view.json()["storage"], "sqlite");
    // This is the limit without a server; the last part of the test shows that an announced one
    // replaces it.
    EXPECT_EQ(view.json()["max_upload_mb"], 25.0);

    // A library that cannot count its apps shows 0 and the rest as usual.
    ASSERT_TRUE(app.store->insert_app("make a clock", "Clock", "<p>clock</p>", "local", "m", "en"));
    EXPECT_EQ(app.call_with_token("get_settings").json()["saved_apps"], 1);
    {
        // The inner block ends the life of `db` before the next command has to read the store.
        // Renaming the table makes the count fail while the rest of the library goes on working.
        auto db = app.store->lock_store_for_owner();
        ASSERT_TRUE(db->exec_sql("ALTER TABLE apps RENAME TO apps_away").has_value());
    }
    auto uncounted = app.call_with_token("get_settings");
    ASSERT_TRUE(uncounted.ok()) << uncounted.error();
    EXPECT_EQ(uncounted.json()["saved_apps"], 0);
    EXPECT_EQ(uncounted.json()["storage"], "sqlite");

    TestApp server({.server_library = true});
    server.sign_in(Role::Administrator);
    // The server announces bytes and the view shows units of 1024 * 1024: 52428800 / 1048576 = 50.
    server.server->announced.max_upload = 52428800;
    EXPECT_EQ(server.call_with_token("get_settings").json()["max_upload_mb"], 50.0);
}

// Revoking a host that is not on the list succeeds and leaves the list as it was. For a listed
// host, the answer already shows the shortened list, and the store is asked as well to prove that
// the change went further than the answer.
TEST(SettingsCommands, RevokeHost) {
    TestApp app;
    app.store->allow_host("api.example.com");
    app.store->allow_host("cdn.example.com");
    auto unchanged = app.call_with_token("revoke_host", {{"host", "other.example.com"}});
    ASSERT_TRUE(unchanged.ok()) << unchanged.error();
    EXPECT_EQ(to_json_text(unchanged.json()["allowed_hosts"]), R"(["api.example.com","cdn.example.com"])");
    auto revoked = app.call_with_token("revoke_host", {{"host", "api.example.com"}});
    EXPECT_EQ(to_json_text(revoked.json()["allowed_hosts"]), R"(["cdn.example.com"])");
    EXPECT_EQ(app.store->allowed_hosts(), std::vector<std::string>{"cdn.example.com"});
}

// The setter answers with the resulting state, and the getter is asked after each change to
// confirm it. The entry is looked for below the test's own temporary folder.
TEST(SettingsCommands, StartAtLogIn) {
    TestApp app;
    EXPECT_EQ(app.call_with_token("get_run_at_startup").json(), false);
    EXPECT_EQ(app.call_with_token("set_run_at_startup", {{"enabled", true}}).json(), true);
    EXPECT_EQ(app.call_with_token("get_run_at_startup").json(), true);
    EXPECT_TRUE(std::filesystem::exists(app.dir.path() / "xdg" / "autostart" / "brelin.desktop"));
    EXPECT_EQ(app.call_with_token("set_run_at_startup", {{"enabled", false}}).json(), false);
    EXPECT_EQ(app.call_with_token("get_run_at_startup").json(), false);

    // A folder where the entry belongs: the question fails (false) and so does turning it on.
    std::filesystem::create_directories(app.dir.path() / "xdg" / "autostart" / "brelin.desktop" / "x");
    // The child `x` keeps the folder from being empty, and std::filesystem::remove cannot delete a
    // folder that has something in it.
    EXPECT_EQ(app.call_with_token("get_run_at_startup").json(), false);
    auto failed = app.call_with_token("set_run_at_startup", {{"enabled", true}});
    EXPECT_TRUE(failed.error().starts_with("Could not change how Brelin starts: ")) << failed.error();
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// The allowed host is added first so that the answer can show it surviving. The answer carries the
// new count and the host list together, so one call is enough to check what went and what stayed.
TEST(SettingsCommands, ClearLibraryDeletesAppsOnly) {
    testing::TestApp app;
    app.store->allow_host("api.example.com");
    for (std::string title : {"One", "Two"})
        ASSERT_TRUE(
            app.store->insert_app("make " + title, title, "<p>" + title + "</p>", "local", "m", "en"));
    EXPECT_EQ(app.call_with_token("get_settings").json()["saved_apps"], 2);
    auto cleared = app.call_with_token("clear_library");
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(cleared.json()["saved_apps"], 0);
    EXPECT_EQ(to_json_text(cleared.json()["allowed_hosts"]), R"(["api.example.com"])");
    // The token is checked for this destructive command too, even though it takes no other
    // argument.
    EXPECT_EQ(app.call("clear_library", R"({"token":"wrong"})").error(), "unauthorized");
}

}  // namespace
}  // namespace brelin

#include "app/library/open_copies.hpp"
#include "store/files.hpp"

namespace brelin {
namespace {

// Adds a small text file and returns its id; without a folder it lands at the top level. EXPECT is
// used because GoogleTest's ASSERT macros need a function that returns void. A failed add is
// therefore recorded and 0 is returned.
std::int64_t add_file(Store& store, const std::string& name, std::optional<std::int64_t> folder) {
    NewVFile file;
    file.name = name;
    file.folder_id = folder;
    file.mime = "text/plain";
    auto added = store.vfile_add(file, "bytes of " + name);
    EXPECT_TRUE(added.has_value());
    return added ? added->record.id : 0;
}

// The tree has two files at the top, three in Docs and one in Old, which lies inside Docs.
// Counting has to go through nested folders to reach 2 + 3 + 1 = 6 files and 2 folders, and
// clearing has to reach the same depth.
TEST(SettingsCommands, CountAndClearStoredFiles) {
    testing::TestApp app;
    Store& store = *app.store;
    add_file(store, "a.txt", std::nullopt);
    std::int64_t top = add_file(store, "b.txt", std::nullopt);
    auto folder = store.vfolder_create(std::nullopt, "Docs").value().record.id;
    for (std::string name : {"c.txt", "d.txt", "e.txt"}) add_file(store, name, folder);
    auto sub = store.vfolder_create(folder, "Old").value().record.id;
    std::int64_t nested = add_file(store, "f.txt", sub);
    app.store->allow_host("api.example.com");

    auto counted = app.call_with_token("count_files");
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(to_json_text(counted.json()), R"({"files":6,"folders":2})");

    // Opened copies of a top-level and of a nested file, read-only as handed out.
    for (std::int64_t id : {top, nested}) {
        auto dir = open_copies_dir() / std::to_string(id);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "copy.txt") << "copy";
        // Some platforms refuse to delete a read-only file, whereas on POSIX the permissions of
        // the containing folder decide. Clearing has to cope with both.
        std::filesystem::permissions(dir / "copy.txt", std::filesystem::perms::owner_read);
    }
    auto cleared = app.call_with_token("clear_files");
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(to_json_text(cleared.json()), R"({"files":0,"folders":0})");
    // The copies lie in folders named after the file ids, outside the store, so emptying the store
    // alone would leave them behind.
    EXPECT_FALSE(std::filesystem::exists(open_copies_dir() / std::to_string(top)));
    EXPECT_FALSE(std::filesystem::exists(open_copies_dir() / std::to_string(nested)));
    EXPECT_EQ(app.store->allowed_hosts(), std::vector<std::string>{"api.example.com"});
    EXPECT_EQ(app.call("count_files", R"({"token":"wrong"})").error(), "unauthorized");
}

}  // namespace
}  // namespace brelin

#include "app/desktop/desktop_shell.hpp"

namespace brelin {
namespace {

// Keeps the last pair of tray labels it was given and ignores the other requests, which this test
// does not look at.
class RecordingShell : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string) override {}
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string show, std::string quit) override { labels = {show, quit}; }
    std::pair<std::string, std::string> labels;
};

TEST(SettingsCommands, TrayLabelsNeedOnlyTheToken) {
    testing::TestApp app({.server_library = true});  // signed out
    auto shell = std::make_shared<RecordingShell>();
    // The shell is put in after the app is built, so the command has to look it up when it is
    // called and not when it is registered.
    app.state->services.desktop = shell;
    auto answer = app.call_with_token("set_tray_labels", {{"show", "Brelin zeigen"}, {"quit", "Beenden"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Success carries no data, so the answer is JSON null.
    EXPECT_EQ(answer.json(), nullptr);
    EXPECT_EQ(shell->labels, (std::pair<std::string, std::string>{"Brelin zeigen", "Beenden"}));
    EXPECT_EQ(app.call("set_tray_labels", R"({"token":"wrong","show":"a","quit":"b"})").error(),
              "unauthorized");
    EXPECT_EQ(app.call_with_token("set_tray_labels", {{"show", "a"}}).error(),
              "command set_tray_labels missing required key quit");
    // Without a desktop shell there is nothing to label, and the command still succeeds.
    app.state->services.desktop = nullptr;
    EXPECT_TRUE(app.call_with_token("set_tray_labels", {{"show", "a"}, {"quit", "b"}}).ok());
}

}  // namespace
}  // namespace brelin
