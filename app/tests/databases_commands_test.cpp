// The person's databases through the dispatcher: made from stored CSV and Excel files in a real library, kept
// in the databases folder on disk with sources.json, added to a fake SQLite connector; and the shared-folder
// commands with scripted dialogs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/desktop/dialog_service.hpp"
#include "app/library/databases.hpp"
#include "app/tests/fake_connector_settings.hpp"
#include "app/tests/test_app.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "store/files.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using testing::FakeConnectorSettings;
using testing::read_all;
using testing::TestApp;

// A TestApp with its own home directory and connector settings, plus helpers that build the JSON
// bodies of the database commands.
struct DatabasesApp : TestApp {
    DatabasesApp() {
        // A path starting with ~ now resolves inside the test's directory instead of the home of
        // whoever runs the tests. The folder tests count on this.
        env.set("HOME", (dir.path() / "person").string());
        fs::create_directories(dir.path() / "person");
        state->services.connector_settings = connectors;
    }
    // The databases live under the app's own "home" directory, which is not the HOME set above.
    fs::path folder() const { return dir.path() / "home" / "databases"; }
    // Puts the bytes straight into the store without a command and takes the type from the name.
    // The bytes need not fit that type, so a test can store "not a workbook" as an .xlsx file.
    std::int64_t add_file(const std::string& name, const std::string& bytes) {
        NewVFile file;
        file.name = name;
        file.mime = mime_for_name(name);
        file.source = "added by the user";
        auto added = store->vfile_add(file, bytes);
        EXPECT_TRUE(added.has_value());
        return added ? added->record.id : 0;
    }
    // extra is raw JSON pasted in after the id, so it has to start with a comma: ,"replace":true
    // with id 5 ends the body in "id":5,"replace":true}. The doubled braces are how fmt writes a
    // single one.
    testing::Answer create(std::int64_t id, std::string extra = "") {
        return call("vfile_create_database",
                    fmt::format(R"({{"token":"{}","id":{}{}}})", testing::kTestToken, id, extra));
    }
    // The name goes through Json so that a backslash, as in a\sales.sqlite, arrives escaped. extra
    // is pasted in raw, as in create.
    testing::Answer named(std::string command, std::string_view name, std::string extra = "") {
        return call(std::move(command), fmt::format(R"({{"token":"{}","name":{}{}}})", testing::kTestToken,
                                                    Json(std::string(name)).dump(), extra));
    }
    std::shared_ptr<FakeConnectorSettings> connectors = std::make_shared<FakeConnectorSettings>();
};

// Returns the answer as raw text, so a comparison with it also fixes key order and spacing.
std::string ok_text(const testing::Answer& answer) {
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? *answer.answer : std::string();
}

std::string error_text(const testing::Answer& answer) {
    EXPECT_FALSE(answer.ok()) << answer.error();
    return answer.error();
}

// Answers -1 when the file cannot be opened or the table cannot be counted, which keeps a failure
// apart from a table with 0 rows. The name is quoted because tables such as "Sales 2024" contain a
// space.
std::int64_t rows_in(const fs::path& path, const std::string& table) {
    auto db = Db::open_read_only(path.string());
    return db ? (*db)->first_int("SELECT count(*) FROM \"" + table + "\"").value_or(-1) : -1;
}

TEST(DatabaseCommands, MakeOnceThenExistsThenReplaceAndAFailedReplaceKeepsTheFirst) {
    DatabasesApp app;
    // The list starts with someone else's path, so the test can see that it survives each change.
    app.connectors->values = {{"paths", "C:\\a.sqlite"}};
    // Split at the semicolons, each line has two fields, which fits the 2 columns expected below.
    // The header is not counted among the 2 rows.
    const std::int64_t id = app.add_file("Sales 2024.csv", "a;b,c\n1;x\n2;y\n");
    const fs::path path = app.folder() / "Sales 2024.sqlite";

    EXPECT_EQ(
        ok_text(app.create(id)),
        fmt::format(R"({{"name":"Sales 2024.sqlite","path":{},"tables":[{{"name":"Sales 2024","columns":2,)"
                    R"("rows":2}}]}})",
                    Json(path.string()).dump()));
    // Fixes the whole file: entries are keyed by the database's file name and hold the id and name
    // of the stored file, indented by two spaces with no newline at the end.
    EXPECT_EQ(read_all(app.folder() / "sources.json"),
              fmt::format("{{\n  \"Sales 2024.sqlite\": {{\n    \"file_id\": {},\n    \"file_name\": \"Sales "
                          "2024.csv\"\n  }}\n}}",
                          id));
    // In the fake, add_sqlite_database does not touch values, so this shows that the path was
    // appended by saving the settings. The separator is a semicolon and a space.
    EXPECT_EQ(app.connectors->values["paths"], "C:\\a.sqlite; " + path.string());
    EXPECT_FALSE(app.connectors->off);

    // Without replace, a taken name is an answer and not an error, and the suggestion comes
    // without the extension. The raw string needs its j delimiter because the text itself contains
    // a parenthesis followed by a quote.
    EXPECT_EQ(ok_text(app.create(id)),
              R"j({"exists":true,"name":"Sales 2024.sqlite","suggestion":"Sales 2024 (2)"})j");
    EXPECT_EQ(rows_in(path, "Sales 2024"), 2);

    // An .xlsx file by name only, so reading it fails after replace has already been granted. The
    // old database must still have its 2 rows, and no .tmp file may stay beside it.
    const std::int64_t empty = app.add_file("Sales 2024.xlsx", "not a workbook");
    EXPECT_TRUE(error_text(app.create(empty, R"(,"name":"Sales 2024","replace":true)"))
                    .starts_with("The Excel file could not be read: "));
    EXPECT_EQ(rows_in(path, "Sales 2024"), 2);
    EXPECT_FALSE(fs::exists(app.folder() / "Sales 2024.sqlite.tmp"));

    const std::int64_t bigger = app.add_file("more.csv", "a\n1\n2\n3\n");
    // The ending is matched without regard to case, so .SQLITE replaces the existing file instead
    // of making a second one. The table is now named after more.csv, while the database keeps its
    // name.
    ASSERT_TRUE(app.create(bigger, R"(,"name":"Sales 2024.SQLITE","replace":true)").ok());
    EXPECT_EQ(rows_in(path, "more"), 3);
    // Made again: the connector's list still names it once.
    EXPECT_EQ(app.connectors->values["paths"], "C:\\a.sqlite; " + path.string());
    // Replacing also moves the recorded source to the file used last.
    EXPECT_EQ(read_sources().at("Sales 2024.sqlite"), (DatabaseSource{bigger, "more.csv"}));
}

TEST(DatabaseCommands, NamesOfNewDatabases) {
    DatabasesApp app;
    const std::int64_t book = app.add_file("Sales 2024.csv", "a\n1\n");
    // Only the last part of a path is kept, and an ending already there is not doubled:
    // q3/report.sqlite becomes report.sqlite. A star turns into an underscore, while accents and
    // parentheses stay. Two dots simply get the ending, which makes the ordinary file name
    // "...sqlite" inside the folder.
    struct {
        std::string extra;
        std::string file;
    } cases[] = {{"", "Sales 2024.sqlite"},
                 {R"(,"name":"q3/report.sqlite")", "report.sqlite"},
                 {R"(,"name":"a*b")", "a_b.sqlite"},
                 {R"(,"name":"")", "data.sqlite"},
                 {R"j(,"name":"Café (été) 2024")j", "Café (été) 2024.sqlite"},
                 {R"(,"name":"..")", "...sqlite"}};
    for (const auto& c : cases) {
        auto answer = parse_json(ok_text(app.create(book, c.extra)));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["name"], c.file) << c.extra;
        EXPECT_TRUE(fs::is_regular_file(app.folder() / c.file)) << c.file;
    }
    // The stored file has to be a CSV or Excel file; a missing id is reported with a different
    // message.
    EXPECT_EQ(error_text(app.create(app.add_file("photo.png", "png"))),
              "Only CSV and Excel files can become a database.");
    EXPECT_EQ(error_text(app.create(9999)), "That file no longer exists.");
}

TEST(DatabaseCommands, ASuggestionSkipsTakenNames) {
    DatabasesApp app;
    const std::int64_t id = app.add_file("sales.csv", "a\n1\n");
    ASSERT_TRUE(app.create(id).ok());
    // Takes the name that would be suggested first. Numbering starts at 2, so with "sales" and
    // "sales (2)" both in use the next suggestion is "sales (3)".
    ASSERT_TRUE(app.create(id, R"j(,"name":"sales (2)")j").ok());
    EXPECT_EQ(ok_text(app.create(id)), R"j({"exists":true,"name":"sales.sqlite","suggestion":"sales (3)"})j");
}

TEST(DatabaseCommands, TheConnectorRefusingLeavesTheDatabaseWithoutASource) {
    DatabasesApp app;
    // Makes the fake's save fail once the database itself has been built. The file stays on disk
    // and the message says so, but no source may be recorded for it.
    app.connectors->refuse_save = true;
    const std::int64_t id = app.add_file("sales.csv", "a\n1\n");
    EXPECT_EQ(
        error_text(app.create(id)),
        "sales.sqlite was created, but could not be added to the SQLite connector: The settings could not be "
        "saved.");
    EXPECT_TRUE(fs::is_regular_file(app.folder() / "sales.sqlite"));
    EXPECT_TRUE(read_sources().empty());
}

TEST(DatabaseCommands, NamesThatAreNoDatabaseOfTheFolder) {
    DatabasesApp app;
    const std::int64_t id = app.add_file("sales.csv", "a\n1\n");
    ASSERT_TRUE(app.create(id).ok());
    std::ofstream(app.dir.path() / "home" / "library.sqlite.bak") << "x";
    // The link points to a real database in the same folder and is refused all the same, so the
    // check must look at the entry itself and not at its target.
    fs::create_symlink(app.folder() / "sales.sqlite", app.folder() / "link.sqlite");
    // A directory with the right ending must not pass for a database either.
    fs::create_directories(app.folder() / "dir.sqlite");
    // All three commands answer these names just as they answer gone.sqlite, which does not exist.
    // The list covers path parts with either slash, the folder's own sources.json, another ending,
    // a link and a directory.
    for (std::string_view name : {"../library.sqlite", "sources.json", "link.sqlite", "dir.sqlite", "", ".",
                                  "gone.sqlite", "sales.db", "a\\sales.sqlite"}) {
        EXPECT_EQ(error_text(app.named("database_delete", name)), "That database no longer exists.") << name;
        EXPECT_EQ(error_text(app.named("database_recreate", name)), "That database no longer exists.")
            << name;
        // The id belongs to a stored CSV file, so the refusal can only come from the name.
        EXPECT_EQ(error_text(app.named("database_relink", name, fmt::format(R"(,"id":{})", id))),
                  "That database no longer exists.")
            << name;
    }
    // is_symlink does not follow the link, so this shows that the link itself was left alone by
    // the refused delete; the next check does the same for its target.
    EXPECT_TRUE(fs::is_symlink(app.folder() / "link.sqlite"));
    EXPECT_TRUE(fs::is_regular_file(app.folder() / "sales.sqlite"));
    auto list = parse_json(
        ok_text(app.call("databases_list", fmt::format(R"({{"token":"{}"}})", testing::kTestToken))));
    ASSERT_TRUE(list);
    // The listing applies the same rule: the link, the directory and sources.json are left out.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["name"], "sales.sqlite");
}

TEST(DatabaseCommands, DeleteTakesFileEntryAndConnectorPath) {
    DatabasesApp app;
    app.connectors->values = {{"paths", "/x/other.db"}};
    const std::int64_t id = app.add_file("sales.csv", "a\n1\n");
    ASSERT_TRUE(app.create(id).ok());
    // A second database lets the test see that deleting the first leaves the other's file entry
    // and path in place.
    ASSERT_TRUE(app.create(app.add_file("keep.csv", "k\n1\n")).ok());
    ASSERT_EQ(read_sources().size(), 2u);

    EXPECT_EQ(ok_text(app.named("database_delete", "sales.sqlite")), "null");
    EXPECT_FALSE(fs::exists(app.folder() / "sales.sqlite"));
    EXPECT_EQ(read_sources().count("sales.sqlite"), 0u);
    EXPECT_EQ(read_sources().count("keep.sqlite"), 1u);
    // The deleted path stood between two others. It goes together with its separator, leaving
    // "/x/other.db; " followed by the path of keep.sqlite.
    EXPECT_EQ(app.connectors->values["paths"], "/x/other.db; " + (app.folder() / "keep.sqlite").string());
    EXPECT_EQ(error_text(app.named("database_delete", "sales.sqlite")), "That database no longer exists.");
}

TEST(DatabaseCommands, RecreateAndRelinkFollowTheRecordedSource) {
    DatabasesApp app;
    const std::int64_t id = app.add_file("sales.csv", "a\n1\n");
    ASSERT_TRUE(app.create(id).ok());
    // A file put there by hand counts as a database of the folder, but sources.json has no entry
    // for it, so it cannot be made again until it is linked.
    std::ofstream(app.folder() / "hand.sqlite") << "";

    EXPECT_EQ(error_text(app.named("database_recreate", "hand.sqlite")),
              "It is not known which file this database was made from.");
    const std::int64_t other = app.add_file("bigger.xlsx", "x");
    EXPECT_EQ(error_text(app.named("database_relink", "hand.sqlite", R"(,"id":424242)")),
              "That file no longer exists.");
    EXPECT_EQ(error_text(app.named("database_relink", "hand.sqlite",
                                   fmt::format(R"(,"id":{})", app.add_file("notes.txt", "n")))),
              "Only CSV and Excel files can be linked to a database.");
    // Relinking accepts a file whose content is no workbook, so it goes by the kind of file and
    // does not read it. Content only matters when the database is made again.
    EXPECT_EQ(ok_text(app.named("database_relink", "hand.sqlite", fmt::format(R"(,"id":{})", other))),
              "null");
    EXPECT_EQ(read_sources().at("hand.sqlite"), (DatabaseSource{other, "bigger.xlsx"}));

    // The recorded source outlives the stored file, which is how the message below can still name
    // sales.csv. value_or(false) makes both an error and an id that was not found fail the test.
    ASSERT_TRUE(app.store->vfile_delete(id).value_or(false));
    EXPECT_EQ(error_text(app.named("database_recreate", "sales.sqlite")),
              "sales.csv is no longer in your files.");
    const std::int64_t fresh = app.add_file("sales2.csv", "a\n1\n2\n");
    // Relinking followed by recreating is the way back after the source is gone. The database
    // keeps the name sales.sqlite although it is now built from sales2.csv, and its table goes
    // from 1 row to 2.
    ASSERT_TRUE(app.named("database_relink", "sales.sqlite", fmt::format(R"(,"id":{})", fresh)).ok());
    auto rebuilt = parse_json(ok_text(app.named("database_recreate", "sales.sqlite")));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ((*rebuilt)["name"], "sales.sqlite");
    EXPECT_EQ((*rebuilt)["tables"][0]["rows"], 2);
}

TEST(DatabaseCommands, ListWithSourcesCountsAndOrder) {
    DatabasesApp app;
    EXPECT_EQ(ok_text(app.call("databases_list", fmt::format(R"({{"token":"{}"}})", testing::kTestToken))),
              "[]");
    const std::int64_t id = app.add_file("b.csv", "a\n1\n2\n");
    ASSERT_TRUE(app.create(id, R"(,"name":"Beta")").ok());
    // The lower-case name tests the order: comparing bytes would put Beta and Zed before alpha,
    // but the list ignores case.
    ASSERT_TRUE(app.create(id, R"(,"name":"alpha")").ok());
    {
        // Made without a command, so it has no source. The inner scope closes the connection
        // before the folder is listed. Doubled quotes in SQL stand for one, so the table is named
        // say "hi", and the listing has to quote it correctly to count its row.
        auto db = Db::open((app.folder() / "Zed.sqlite").string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            (*db)->exec_sql("CREATE TABLE \"say \"\"hi\"\"\"(x); INSERT INTO \"say \"\"hi\"\"\" VALUES (1)"));
    }
    // Removes the stored file but not the databases made from it. Their source stays listed, with
    // available set to false.
    ASSERT_TRUE(app.store->vfile_delete(id).value_or(false));
    auto list = parse_json(
        ok_text(app.call("databases_list", fmt::format(R"({{"token":"{}"}})", testing::kTestToken))));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0]["name"], "alpha.sqlite");
    EXPECT_EQ((*list)[1]["name"], "Beta.sqlite");
    EXPECT_EQ((*list)[2]["name"], "Zed.sqlite");
    // The table is named after b.csv, not after the database's own name.
    EXPECT_EQ((*list)[0]["tables"], Json::parse(R"([{"name":"b","rows":2}])"));
    EXPECT_EQ((*list)[0]["source"],
              Json::parse(fmt::format(R"({{"file_id":{},"file_name":"b.csv","available":false}})", id)));
    EXPECT_EQ((*list)[2]["tables"], Json::parse(R"([{"name":"say \"hi\"","rows":1}])"));
    EXPECT_TRUE((*list)[2]["source"].is_null());
    EXPECT_EQ((*list)[2]["path"], (app.folder() / "Zed.sqlite").string());
    EXPECT_GT((*list)[2]["size"].get<std::int64_t>(), 0);
    EXPECT_GT((*list)[2]["modified"].get<std::int64_t>(), 1700000000);

    // A sources.json that is not the table reads as none, and the next entry replaces it.
    std::ofstream(app.folder() / "sources.json")
        << R"({"alpha.sqlite":{"file_id":1,"file_name":"b.csv","x":1}})";
    list = parse_json(
        ok_text(app.call("databases_list", fmt::format(R"({{"token":"{}"}})", testing::kTestToken))));
    // The entry has a valid file_id and file_name; the additional key x alone is enough to have
    // the table rejected.
    EXPECT_TRUE((*list)[0]["source"].is_null());
    record_source("Zed.sqlite", 7, "z.csv");
    // Only the new entry is left, so nothing from the rejected table was carried over.
    EXPECT_EQ(read_sources(), (DatabaseSources{{"Zed.sqlite", {7, "z.csv"}}}));
}

// ---- shared folders ----

struct PickingDialogs : DialogService {
    // An unset file plays a cancelled dialog, which is an empty list here; choose_folder returns
    // an unset optional for the same case. Titles are noted either way, so tests can count
    // cancelled dialogs too.
    std::vector<fs::path> open_files(const std::string& title, const FileFilter& filter,
                                     const fs::path&) override {
        titles.push_back(title);
        last_filter = filter;
        return file ? std::vector<fs::path>{*file} : std::vector<fs::path>{};
    }
    std::optional<fs::path> choose_folder(const std::string& title, const fs::path&) override {
        titles.push_back(title);
        return folder;
    }
    std::optional<fs::path> save_file(const std::string&, const std::string&, const fs::path&) override {
        return std::nullopt;
    }
    std::optional<fs::path> folder, file;
    std::vector<std::string> titles;
    FileFilter last_filter;
};

TEST(FolderCommands, AddReplaceRemoveAndTheirNames) {
    DatabasesApp app;
    const fs::path home = app.dir.path() / "person";
    fs::create_directories(home / "Pictures");
    std::ofstream(home / "note.txt") << "n";
    auto add = [&](std::string_view name, std::string_view path) {
        return app.call("add_folder",
                        fmt::format(R"({{"token":"{}","name":{},"path":{}}})", testing::kTestToken,
                                    Json(std::string(name)).dump(), Json(std::string(path)).dump()));
    };
    // Flattens the answered list into "name=path" strings, so a folder can be looked up with a
    // single find.
    auto names = [](const std::string& body) {
        std::vector<std::string> out;
        for (const Json& folder : Json::parse(body))
            out.push_back(folder["name"].get<std::string>() + "=" + folder["path"].get<std::string>());
        return out;
    };
    // The library seeds two folders; only what is added here is looked at.
    auto added = names(ok_text(add("  My Photos! ", "~")));
    // The name is trimmed and lower-cased, the space becomes a hyphen and the exclamation mark is
    // dropped.
    EXPECT_NE(std::find(added.begin(), added.end(), "my-photos=" + home.string()), added.end());
    // "my photos" reduces to the same my-photos, so it replaces the earlier entry instead of
    // adding a second. A relative path is taken from the home directory.
    added = names(ok_text(add("my photos", "Pictures")));
    EXPECT_EQ(std::count_if(added.begin(), added.end(),
                            [](const std::string& s) { return s.starts_with("my-photos="); }),
              1);
    EXPECT_NE(std::find(added.begin(), added.end(), "my-photos=" + (home / "Pictures").string()),
              added.end());
    // An accented letter is kept as a letter, and two names may share one path.
    added = names(ok_text(add("Café 2024", "~/Pictures")));
    EXPECT_NE(std::find(added.begin(), added.end(), "café-2024=" + (home / "Pictures").string()),
              added.end());
    // Nothing is left of a name made only of hyphens, so it is refused.
    EXPECT_EQ(error_text(add("---", "~")), "Give the folder a name using letters or digits.");
    // The message shows the path after ~ has been expanded.
    EXPECT_EQ(error_text(add("notes", "~/note.txt")), (home / "note.txt").string() + " is not a folder.");

    const std::string before =
        ok_text(app.call("get_folders", fmt::format(R"({{"token":"{}"}})", testing::kTestToken)));
    // Removing an unknown name is no error: it answers the unchanged list, in the same text as
    // get_folders.
    EXPECT_EQ(ok_text(app.named("remove_folder", "nothing-here")), before);
    auto after = names(ok_text(app.named("remove_folder", "my-photos")));
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& s) { return s.starts_with("my-photos="); }),
              0);
}

TEST(FolderCommands, PickersAnswerAPathOrNull) {
    DatabasesApp app;
    auto dialogs = std::make_shared<PickingDialogs>();
    app.state->services.dialogs = dialogs;
    const std::string token = fmt::format(R"({{"token":"{}"}})", testing::kTestToken);
    EXPECT_EQ(ok_text(app.call("pick_folder", token)), "null");
    // The test and the app share this object, so setting a field changes what the next command
    // gets from the dialog.
    dialogs->folder = "/srv/photos";
    EXPECT_EQ(ok_text(app.call("pick_folder", token)), R"("/srv/photos")");
    EXPECT_EQ(ok_text(app.call("pick_database_file", token)), "null");
    dialogs->file = "/srv/db/shop.sqlite3";
    EXPECT_EQ(ok_text(app.call("pick_database_file", token)), R"("/srv/db/shop.sqlite3")");
    // Each title appears twice because the cancelled call opened its dialog as well.
    EXPECT_EQ(dialogs->titles, (std::vector<std::string>{"Share a folder", "Share a folder",
                                                         "Add a SQLite database", "Add a SQLite database"}));
    EXPECT_EQ(dialogs->last_filter, (FileFilter{"SQLite database", {"db", "sqlite", "sqlite3", "db3"}}));
}

}  // namespace
}  // namespace brelin
