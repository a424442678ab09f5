/*
 * Checks how a library stored in SQLite is exported to a file, replaced by one and merged with
 * one, mostly through SqliteStore. A typical test fills a store or a file with rows marked by a
 * tag, damages or ages the closed file with raw SQL, runs one transfer, then counts rows or
 * compares the exact error text. The suites Transfer and Merge run with a parameter that is true
 * for a library on disk and false for one in memory, and some expectations depend on it. The tests
 * share fill, so its row counts are built into many expected numbers. The last tests work on bare
 * connections: the hardening of a foreign file, the watchdog that interrupts long reads, and the
 * row copier behind an owner's export.
 */
#include "store/sqlite/transfer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/hash.hpp"
#include "store/sqlite/schema.hpp"
#include "store/sqlite/tests/fixture.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
using testing::test_folders;
namespace fs = std::filesystem;

// These texts are compared whole with what the store returns, so a change of wording there has to
// be made here too.
constexpr const char* kOwnFile = "that is the library's own file; choose another file";
constexpr const char* kNotDatabase = "that is not a database file";
constexpr const char* kNotLibrary = "that is not a Brelin database";
constexpr const char* kNewer = "that database comes from a newer version of Brelin";
constexpr const char* kSharedReplace =
    "a library in a shared database cannot be replaced; merge into it instead";

// Reads in binary mode, so that two results can be compared byte for byte. A file that cannot be
// opened gives an empty string, not a failure.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates a file that is already there. A failed write is not reported, so the folder has to
// exist.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Opening a path that has no file yet makes a new library there, which is how the tests get their
// source files. On failure the test is marked failed and null is returned; callers use the pointer
// without looking.
std::shared_ptr<SqliteStore> open_store(const std::string& path) {
    auto opened = open_sqlite_store(path, test_folders());
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
}

std::int64_t count(SqliteStore& store, const std::string& sql) {
    auto n = store.lock_store_for_owner()->first_int(sql);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
}

// Sets a raw pragma or statement on a library file that no store has open.
void exec_on(const std::string& path, const std::string& sql) {
    // A failed ASSERT leaves only this helper: the test is marked failed, but the caller runs on
    // with a file that was not changed. The connection goes at the return, so the next opening
    // sees the finished change.
    auto db = Db::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec_sql(sql)) << sql;
}

// A library with one of everything, its texts marked with `tag`.
void fill(SqliteStore& store, const std::string& tag) {
    // The insert makes the first version and the update the second, hence 1 app and 2 versions
    // wherever a filled library is counted. As in exec_on, a failed ASSERT ends only this function
    // and the test goes on with a library half filled.
    auto app = store.insert_app("make a " + tag, tag + " app", "<p>" + tag, "anthropic", "m", "en");
    ASSERT_TRUE(app) << app.error().text();
    ASSERT_TRUE(store.update_app(*app, "make it red", "<p>red " + tag, "anthropic", "m"));
    ASSERT_TRUE(store.set_app_thumb(*app, "data:image/png;base64,AAAA"));
    // The second window is written with plain SQL on the locked connection, so the row depends on
    // the column names of app_windows.
    ASSERT_TRUE(store.lock_store_for_owner()->execute(
        "INSERT INTO app_windows(app_id, idx, title, html) VALUES (?1, 1, 'second', '<p>2')", {*app}));
    auto prompt = store.log_prompt("make a " + tag);
    ASSERT_TRUE(prompt);
    ASSERT_TRUE(store.link_prompt(*prompt, *app, false));
    // The second request hangs on the first through its root, so exactly one of the two prompts
    // has a root_id. Tests count that row to see that the link is mapped to the new ids.
    auto follow = store.log_prompt("make it red");
    ASSERT_TRUE(follow);
    ASSERT_TRUE(store.set_prompt_root(*follow, *prompt));
    TurnRecord turn;
    turn.prompt_id = *prompt;
    turn.app_id = *app;
    turn.provider = "anthropic";
    turn.outcome = "ok";
    // The start depends on the length of the tag: "mine" gives 1004 and "alice" 1005. Tags of
    // equal length, such as "mine" and "beta", give the same time.
    turn.started_at = 1000 + static_cast<std::int64_t>(tag.size());
    turn.duration_ms = 1234;
    turn.usage.output = 77;
    ASSERT_TRUE(store.insert_turn(turn));
    // Two folders, one inside the other, and two files: the tagged one lies in "Sub", root.txt in
    // no folder. That gives both a parent link and a file's folder link to follow through a
    // transfer.
    auto box = store.vfolder_create({}, "Box " + tag);
    ASSERT_TRUE(box);
    auto sub = store.vfolder_create(box->record.id, "Sub");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(
        store.vfile_add(NewVFile{.name = tag + ".txt", .folder_id = sub->record.id, .mime = "text/plain"},
                        "bytes of " + tag));
    ASSERT_TRUE(store.vfile_add(NewVFile{.name = "root.txt", .mime = "text/plain"}, "root " + tag));
    store.allow_host(tag + ".example");
    ASSERT_TRUE(store.add_folder("share-" + tag, "/home/" + tag));
    store.meta_set("vault_salt", "salt-" + tag);
    store.meta_set("theme", tag);
    // The third field marks a secret: the password is held back when a merge meets a vault with
    // another key, the host is not. Values are read back with host first and password second,
    // which tests index by position.
    ASSERT_TRUE(store.set_connector_values(
        "imap", {{"host", tag + ".mail", false}, {"password", "v1:" + tag, true}}));
    store.set_plugin_approval("plugin-" + tag, "hash-" + tag);
}

// The parameter tells whether the library is a file; tests that need path_ on disk, a hard link or
// a backup skip themselves when it is false.
class Transfer : public StoreTest {
  protected:
    // Only builds a path in the test's own folder; nothing is created there, so a name can also
    // stand for a missing file.
    std::string other(const std::string& name) { return dir_.file(name); }
};
BRELIN_STORE_TEST_SUITE(Transfer);

// The target already holds text that is no database, so the export has to put a new file in its
// place and cannot open the old one and add to it.
TEST_P(Transfer, ExportCopiesTheWholeLibraryAndReplacesAnOldFile) {
    fill(*store_, "mine");
    const std::string out = other("export.sqlite");
    write_text(out, "an older file");
    ASSERT_TRUE(store_->export_to(out)) << "export";
    auto exported = open_store(out);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM app_versions"), 2);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM vfile_data"), 2);
    // Only mine.txt is found. The contents of root.txt also say "mine", but this search does not
    // look at contents.
    EXPECT_EQ(exported->vfile_page({.q = "mine"})->total, 1);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    for (const auto& n : names) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

// Comparing path strings would not be enough: a hard link has a name of its own for the same file,
// a symbolic link leads to it, and "/./" spells the same path another way.
TEST_P(Transfer, TheLibrarysOwnFileIsRefusedByIdentity) {
    if (!GetParam()) GTEST_SKIP() << "a library in memory has no file";
    fill(*store_, "mine");
    const std::string hard = other("hard-link.sqlite");
    const std::string soft = other("sym-link.sqlite");
    ASSERT_EQ(::link(path_.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(path_.c_str(), soft.c_str()), 0);
    const std::string odd_spelling = dir_.path().string() + "/./library.sqlite";
    // The side files count as the library's own too. They are refused by name, whether or not such
    // a file exists at that moment, since writing over a live -wal or -shm would damage the open
    // library.
    for (const std::string& p :
         {path_, path_ + "-wal", path_ + "-shm", path_ + "-journal", hard, soft, odd_spelling}) {
        auto exported = store_->export_to(p);
        ASSERT_FALSE(exported) << p;
        EXPECT_EQ(exported.error().text(), kOwnFile);
        EXPECT_EQ(store_->replace(p).error().text(), kOwnFile) << p;
        EXPECT_EQ(store_->merge(p).error().text(), kOwnFile) << p;
    }
    EXPECT_EQ(*store_->count_apps(), 1);
    EXPECT_FALSE(is_library_file(path_, other("elsewhere.sqlite")));
    // Two equal names are not enough for a match: ":memory:" names no file, so it is never the
    // library's own file.
    EXPECT_FALSE(is_library_file(":memory:", ":memory:"));
}

// Both owners have the same kinds of rows in one database, so a copy that forgets the owner in one
// table shows up as a doubled count, for example 4 versions where 2 are expected.
TEST_P(Transfer, ExportForOneOwnerHoldsOnlyTheirRows) {
    fill(*store_, "mine");
    auto alice = store_->for_owner("alice");
    fill(*alice, "alice");
    // A request of alice's that names an app of another owner, and a turn that does.
    const auto my_app = *conn()->first_int("SELECT id FROM apps WHERE owner = ''");
    // This request belongs to alice but points at an app that stays behind. The export must keep
    // the request and clear its app_id, as a kept id would refer to no row of the new file, or to
    // a wrong one.
    ASSERT_TRUE(
        conn()->execute("INSERT INTO prompts(owner, text, app_id, from_cache, created_at) VALUES ('alice', "
                        "'crossed', ?1, 0, 5)",
                        {my_app}));

    const std::string out = other("alice.sqlite");
    ASSERT_TRUE(alice->export_to(out));
    auto exported = open_store(out);
    // The rows lose their owner on the way out: they carry the empty owner, so the file opens as
    // an ordinary library of one person.
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM apps WHERE title = 'alice app' AND owner = ''"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM app_versions"), 2);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM app_windows"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM app_thumbs"), 1);
    // Two requests come from fill and the third is the crossed one, which is kept without its app.
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM prompts"), 3);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM prompts WHERE text = 'crossed' AND app_id IS NULL"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM prompts WHERE root_id IS NOT NULL"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM turns WHERE app_id IS NOT NULL"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM vfiles"), 2);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM vfile_data"), 2);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM vfolders"), 2);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM allowed_hosts"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM connector_values WHERE value = 'v1:alice'"), 1);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM connector_plugins"), 1);
    // Settings have owners as well: "salt-mine" and the theme "mine" belong to the empty owner and
    // must not travel with alice's rows.
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM meta WHERE value LIKE '%mine%'"), 0);
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM categories"), 12);
    // Rows alone are not enough: the full-text table of the new file has to be able to find the
    // copied app.
    EXPECT_EQ(count(*exported, "SELECT count(*) FROM apps_fts WHERE apps_fts MATCH 'alice'"), 1);
    EXPECT_EQ(exported->vfile_data(exported->vfile_page({.q = "alice.txt"})->files.at(0).id),
              "bytes of alice");

    // Another library takes the export whole.
    auto elsewhere = open_store(other("elsewhere.sqlite"));
    fill(*elsewhere, "before");
    // Closes the exported library first, so that no other connection has the file open while it
    // takes another library's place.
    exported.reset();
    ASSERT_TRUE(elsewhere->replace(out));
    // The count is 1 and not 2: a replace removes the app "before" where a merge would have kept
    // it.
    EXPECT_EQ(count(*elsewhere, "SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(elsewhere->list_apps()->at(0).title, "alice app");
    EXPECT_EQ(elsewhere->connector_values("imap").at(0).value, "alice.mail");
    EXPECT_EQ(elsewhere->meta_get("theme"), "alice");
}

TEST_P(Transfer, AFailedOwnerExportLeavesNoFile) {
    fill(*store_->for_owner("alice"), "alice");
    const std::string out = other("nowhere/alice.sqlite");  // the folder does not exist
    auto exported = store_->for_owner("alice")->export_to(out);
    ASSERT_FALSE(exported);
    EXPECT_FALSE(fs::exists(out));
    // The library is still usable afterwards: nothing stayed attached or in a transaction.
    EXPECT_TRUE(store_->insert_app("x", "x", "<p>x", "p", "m", ""));
    // The same owner exports again on the same library, so a schema name still attached from the
    // failed attempt would make this one fail.
    ASSERT_TRUE(store_->for_owner("alice")->export_to(other("alice.sqlite")));
}

TEST_P(Transfer, ReplaceRefusesWhatIsNotALibrary) {
    // The file is missing here too, yet the answer is about the shared database: the owner is
    // checked before the file is looked at.
    EXPECT_EQ(store_->for_owner("alice")->replace(other("missing.sqlite")).error().text(), kSharedReplace);
    // A missing file and a file of plain words get different answers. Merge answers a missing file
    // differently again, with the system's own text.
    EXPECT_EQ(store_->replace(other("missing.sqlite")).error().text(), kNotDatabase);
    write_text(other("text.txt"), "just some words, not a database at all");
    EXPECT_EQ(store_->replace(other("text.txt")).error().text(), kNotLibrary);
    exec_on(other("plain.sqlite"), "CREATE TABLE notes(x)");
    EXPECT_EQ(store_->replace(other("plain.sqlite")).error().text(), kNotLibrary);
    auto newer = open_store(other("newer.sqlite"));
    newer.reset();
    // 30 is one above 29, the version the library has two lines further on. When the schema gains
    // a version, both numbers here have to go up, or this file would no longer be newer.
    exec_on(other("newer.sqlite"), "PRAGMA user_version = 30");
    EXPECT_EQ(store_->replace(other("newer.sqlite")).error().text(), kNewer);
    EXPECT_EQ(count(*store_, "PRAGMA user_version"), 29);
}

TEST_P(Transfer, ReplaceMigratesAnOlderFileAndKeepsABackup) {
    fill(*store_, "before");
    {
        auto source = open_store(other("old.sqlite"));
        fill(*source, "old");
    }
    // Only the number goes back to 20; the tables keep their present form. The migration steps up
    // to 29 therefore run on tables that already have their result and must put up with that.
    exec_on(other("old.sqlite"), "PRAGMA user_version = 20");
    ASSERT_TRUE(store_->replace(other("old.sqlite")));
    EXPECT_EQ(count(*store_, "PRAGMA user_version"), 29);
    EXPECT_EQ(store_->list_apps()->at(0).title, "old app");
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM apps"), 1);
    EXPECT_EQ(store_->apps_page({.q = "old"})->total, 1);  // the search index came along
    // An insert after the replace shows that the store's own connection works on with the new
    // contents.
    EXPECT_TRUE(store_->insert_app("make a new one", "New", "<p>n", "p", "m", ""));
    if (GetParam()) {
        auto backup = open_store(path_ + ".bak");
        ASSERT_TRUE(backup);
        EXPECT_EQ(backup->list_apps()->at(0).title, "before app");
    }
}

TEST_P(Transfer, TheBackupUndoesAReplace) {
    if (!GetParam()) GTEST_SKIP() << "a library in memory keeps no backup";
    fill(*store_, "before");
    {
        auto source = open_store(other("new.sqlite"));
        fill(*source, "new");
    }
    ASSERT_TRUE(store_->replace(other("new.sqlite")));
    // The source is the very file to which this replace saves the current library. It therefore
    // has to be read before the new backup takes its name; otherwise the library would be replaced
    // by itself and "before app" would be lost.
    ASSERT_TRUE(store_->replace(path_ + ".bak"));
    EXPECT_EQ(store_->list_apps()->at(0).title, "before app");
    // And the backup now holds the library that was replaced second.
    auto backup = open_store(path_ + ".bak");
    EXPECT_EQ(backup->list_apps()->at(0).title, "new app");
}

TEST_P(Transfer, ReplaceDropsTheFilesOwnTriggersAndViews) {
    {
        auto source = open_store(other("evil.sqlite"));
        fill(*source, "evil");
    }
    // The quotes in the SQL give the trigger the name spy"er, so a DROP that does not double the
    // quote inside a name would fail. Had the trigger survived, the later insert would empty
    // vfiles and write a row to log.
    exec_on(
        other("evil.sqlite"),
        "CREATE TABLE log(x); CREATE TRIGGER \"spy\"\"er\" AFTER INSERT ON apps BEGIN DELETE FROM vfiles; "
        "INSERT INTO log VALUES (new.html); END; CREATE VIEW peek AS SELECT * FROM meta;");
    ASSERT_TRUE(store_->replace(other("evil.sqlite")));
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM sqlite_master WHERE type = 'view'"), 0);
    // The number follows the library's schema: a trigger added or removed there changes the 6.
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"),
              6);  // the library's
    ASSERT_TRUE(store_->insert_app("make another", "Another", "<p>another", "p", "m", ""));
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM vfiles"), 2);
    // The extra table itself is kept, which is why it can be counted. An unknown table does not
    // make a file unfit unless it interferes with the library's own tables.
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM log"), 0);
    EXPECT_EQ(store_->apps_page({.q = "another"})->total, 1);
    // The index of words is made from the rows, not taken from the file.
    EXPECT_EQ(store_->apps_page({.q = "nothe"})->total, 1);
    // "VIL" is found inside "evil", so the search works on parts of words and ignores case in the
    // index made after the replace.
    EXPECT_EQ(store_->apps_page({.q = "VIL"})->total, 1);
}

// A replacing file's index of words could say anything: it is made again from the rows.
TEST_P(Transfer, ReplaceMakesTheIndexOfWordsAgain) {
    {
        auto source = open_store(other("lying.sqlite"));
        fill(*source, "garden");
        ASSERT_TRUE(source->apps_page({.q = "garden"}));
    }
    // The forged index files "zebra", a word no app in this file has, with a blob of 512 bytes
    // (1024 hex digits) in which every bit is set. The real entries are deleted, so trusting the
    // file would find "zebra" and miss "garden".
    exec_on(
        other("lying.sqlite"),
        "DELETE FROM app_word_apps; DELETE FROM app_words_stale; INSERT INTO app_words(id, word) VALUES "
        "(999, CAST('zebra' AS BLOB)); INSERT INTO app_word_apps(word_id, block, apps) VALUES (999, 0, x'" +
            std::string(1024, 'F') + "')");
    // The words this library's search keeps in memory are read again too.
    fill(*store_, "zebra");
    // This search has to come before the replace: it makes the store read its words while "zebra"
    // is truly there, so a word list kept in memory by mistake would still find it afterwards.
    ASSERT_EQ(store_->apps_page({.q = "zebra"})->total, 1);
    ASSERT_TRUE(store_->replace(other("lying.sqlite")));
    // "arde" lies inside "garden", a word known only from the rows of the replacing file, since
    // its index entries were deleted.
    EXPECT_EQ(store_->apps_page({.q = "arde"})->total, 1);
    EXPECT_EQ(store_->apps_page({.q = "zebra"})->total, 0);
}

// A file that would break the library once in its place is refused whole, and the library stays as it was.
TEST_P(Transfer, ReplaceRefusesAFileThatIsNotExactlyALibrary) {
    fill(*store_, "mine");
    // Each entry is SQL run on a good, filled library. The indexes go first because SQLite will
    // not drop a column that an index uses. The edits under writable_schema change the stored
    // CREATE text and leave the rows alone. 'many' stays text in its INTEGER column, as it cannot
    // be read as a number. Some files hold only good rows and would fail later: with CHECK
    // (use_count < 0), for instance, each new app with the default 0 would be refused.
    const std::pair<const char*, const char*> damages[] = {
        {"missing column",
         "DROP INDEX apps_live; DROP INDEX apps_listed; DROP INDEX apps_found; ALTER TABLE apps DROP COLUMN "
         "design_system;"},
        {"text in a number column", "UPDATE apps SET use_count = 'many';"},
        {"null in a required column",
         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
         "replace(sql, 'title TEXT NOT NULL', 'title TEXT') WHERE name = 'apps';"},
        {"added constraint",
         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, "
         "'use_count INTEGER NOT NULL DEFAULT 0', 'use_count INTEGER NOT NULL DEFAULT 0 "
         "CHECK (use_count < 0)') WHERE name = 'apps';"},
        {"extra column", "ALTER TABLE apps ADD COLUMN extra TEXT NOT NULL DEFAULT 'x';"},
        {"column of another type",
         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
         "replace(sql, 'steps INTEGER NOT NULL', 'steps TEXT NOT NULL') "
         "WHERE name = 'turns';"},
        {"table that ties apps down",
         "CREATE TABLE pins(app_id INTEGER REFERENCES apps(id) ON DELETE RESTRICT);"},
        {"unique requests", "CREATE UNIQUE INDEX one_text ON prompts(text);"},
    };
    // Gives each damage a file of its own, damaged0.sqlite and so on, so that one damage never
    // adds to another.
    int n = 0;
    for (const auto& [what, damage] : damages) {
        const std::string file = other("damaged" + std::to_string(n++) + ".sqlite");
        {
            auto source = open_store(file);
            fill(*source, "theirs");
        }
        exec_on(file, damage);
        auto replaced = store_->replace(file);
        ASSERT_FALSE(replaced) << what;
        EXPECT_EQ(replaced.error().text(), kNotLibrary) << what;
        EXPECT_EQ(store_->list_apps()->at(0).title, "mine app") << what;
        // The refusal comes before the backup is written. A backup made for a refused file could
        // overwrite the one that undoes the last real replace.
        EXPECT_FALSE(fs::exists(path_ + ".bak")) << what;
    }
    ASSERT_TRUE(store_->insert_app("make another", "Another", "<p>another", "p", "m", ""));
    EXPECT_EQ(*store_->count_apps(), 2);
}

TEST_P(Transfer, ReplaceTakesAFileWithAnotherPageSize) {
    {
        auto db = Db::open(other("small-pages.sqlite"));
        ASSERT_TRUE(db);
        // The page size has to be set while the database is still empty and not in WAL mode;
        // SQLite does not change it in a WAL database. That is why the file is started here on a
        // bare connection and only then opened as a store.
        ASSERT_TRUE((*db)->exec_sql("PRAGMA page_size = 1024; VACUUM;"));
        ASSERT_TRUE(create_schema(**db));
    }
    {
        auto source = open_store(other("small-pages.sqlite"));
        fill(*source, "small");
    }
    fill(*store_, "mine");
    auto replaced = store_->replace(other("small-pages.sqlite"));
    if (!GetParam()) {
        // A library in memory cannot change its page size; it stays as it was.
        ASSERT_FALSE(replaced);
        EXPECT_EQ(store_->list_apps()->at(0).title, "mine app");
        return;
    }
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(store_->list_apps()->at(0).title, "small app");
    // The journal mode is stored in the database file, so putting another file's pages in place
    // could change it. The library must be back in WAL mode afterwards.
    EXPECT_EQ(*col_text(*conn()->query_row("PRAGMA journal_mode"), 0), "wal");
}

class Merge : public StoreTest {
  protected:
    void SetUp() override {
        // The base class goes first, since dir_ is used right below.
        StoreTest::SetUp();
        // Merge copies go to the temporary folder: this test's own, to see what is left there.
        tmp_ = dir_.path() / "tmp";
        fs::create_directories(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    // The variable belongs to the whole process. Left set, it would send later tests to a folder
    // that goes with this test.
    void TearDown() override { ::unsetenv("TMPDIR"); }
    // An empty tag gives a library with its schema but without the rows of fill. The store is
    // closed at the return; SQLite then moves the log into the main file, so callers may read the
    // file's bytes or change it with raw SQL.
    std::string library_file(const std::string& name, const std::string& tag) {
        const std::string path = dir_.file(name);
        auto source = open_store(path);
        if (!tag.empty()) fill(*source, tag);
        return path;
    }
    fs::path tmp_;
};
BRELIN_STORE_TEST_SUITE(Merge);

TEST_P(Merge, MergingTwiceAddsNothingTheSecondTime) {
    const std::string path = library_file("other.sqlite", "other");
    // Taken before the first merge and compared after the second, so both merges together must
    // leave the file unchanged to the byte.
    const std::string before = file_bytes(path);
    auto first = store_->merge(path);
    ASSERT_TRUE(first) << first.error().text();
    // The numbers are those of one fill: an insert and an update make 2 versions, and the two
    // logged requests 2 prompts.
    EXPECT_EQ(*first, (MergeSummary{.apps = 1,
                                    .versions = 2,
                                    .prompts = 2,
                                    .turns = 1,
                                    .files = 2,
                                    .connectors = 1,
                                    .connectors_skipped = false}));
    EXPECT_EQ(
        merge_summary_to_json(*first).dump(),
        R"({"apps":1,"versions":2,"prompts":2,"turns":1,"files":2,"connectors":1,"connectors_skipped":false,)"
        R"("connectors_need_secrets":[]})");
    auto second = store_->merge(path);
    ASSERT_TRUE(second);
    // The counts are zero because each row is found again. The connectors are skipped for another
    // reason: after the first merge the library has connectors, and it then takes none from a
    // file.
    EXPECT_EQ(*second, (MergeSummary{.connectors_skipped = true}));
    // The person's file is untouched and no copy stays behind.
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_TRUE(fs::is_empty(tmp_));

    EXPECT_EQ(store_->list_apps()->at(0).title, "other app");
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM app_windows"), 1);
    // The ids are new in this library, so this and the next count show that the links were mapped
    // and not dropped.
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM prompts WHERE root_id IS NOT NULL"), 1);
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM turns WHERE app_id IS NOT NULL AND prompt_id IS NOT NULL"),
              1);
    EXPECT_EQ(store_->connector_values("imap").at(1).value, "v1:other");
    // Settings of the file stay out, the vault's too: both libraries use the keychain's key.
    EXPECT_EQ(store_->meta_get("vault_salt"), std::nullopt);
    EXPECT_EQ(store_->meta_get("theme"), std::nullopt);
    EXPECT_EQ(store_->plugin_approval("plugin-other"), "hash-other");
    EXPECT_EQ(store_->allowed_hosts(), (std::vector<std::string>{"other.example"}));
    auto folders = *store_->vfolders();
    ASSERT_EQ(folders.size(), 2u);
    auto files = store_->vfile_page({.q = "other.txt"})->files;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].folder_id);
    EXPECT_EQ(store_->vfile_data(files[0].id), "bytes of other");
}

TEST_P(Merge, ALibraryWithConnectorsKeepsItsOwn) {
    // One connector is enough, even one the file does not have: connectors are taken as a set or
    // not at all, so imap stays out although only pg is here.
    ASSERT_TRUE(store_->set_connector_values("pg", {{"host", "mine", false}}));
    auto merged = store_->merge(library_file("other.sqlite", "other"));
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->connectors_skipped);
    EXPECT_EQ(merged->connectors, 0);
    EXPECT_EQ(store_->connector_enabled("imap"), std::nullopt);
    EXPECT_EQ(store_->meta_get("vault_salt"), std::nullopt);
}

TEST_P(Merge, AnEmptyLibraryAddsNothing) {
    auto merged = store_->merge(library_file("empty.sqlite", ""));
    ASSERT_TRUE(merged) << merged.error().text();
    // Nothing is counted, and connectors_skipped stays false since the library has no connectors
    // of its own.
    EXPECT_EQ(*merged, MergeSummary{});
}

// A stored file whose recorded hash is that of one of the person's documents cannot answer for it later.
TEST_P(Merge, AFileWhoseHashLiesCannotAnswerForTheDocument) {
    const std::string document = "the person's real document";
    const std::string path = library_file("lying.sqlite", "");
    {
        auto source = open_store(path);
        auto planted =
            source->vfile_add(NewVFile{.name = "report.txt", .mime = "text/plain"}, "planted bytes");
        ASSERT_TRUE(planted);
        // The row now claims the hash of the document and its length, 26 bytes, while the stored
        // data is still "planted bytes", which is 13.
        ASSERT_TRUE(source->lock_store_for_owner()->execute("UPDATE vfiles SET sha256 = ?1, size = ?2",
                                                            {sha256_hex(document), std::int64_t{26}}));
    }
    auto merged = store_->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->files, 1);
    // 13 is the length of the data, not the 26 the file claimed, so the merge measures the bytes
    // it copies and does not take over the columns.
    EXPECT_EQ(*conn()->first_int("SELECT size FROM vfiles"), 13);
    auto added = store_->vfile_add(NewVFile{.name = "report.txt", .mime = "text/plain"}, document);
    ASSERT_TRUE(added) << added.error().text();
    // If the false hash had been kept, the document could be taken for a file already stored, and
    // reading it would give the planted bytes. A new row and the right data rule that out.
    EXPECT_TRUE(added->created);
    EXPECT_EQ(store_->vfile_data(added->record.id), document);
}

// The settings of the receiving vault never change; secrets it cannot open stay out and are named.
TEST_P(Merge, AVaultWithAnotherKeyLeavesTheLibrarysVaultAndNamesTheConnectors) {
    // From fill the file already has imap with a secret and the salt "salt-other"; the lines below
    // turn its vault into one with a password.
    const std::string path = library_file("locked.sqlite", "other");
    {
        auto source = open_store(path);
        source->meta_set("vault_mode", "password");
        source->meta_set("vault_check", "check-other");
        ASSERT_TRUE(
            source->set_connector_values("smtp", {{"user", "me", false}, {"password", "v1:x", true}}));
        // This connector has no secret, so it is copied whole and must not appear among those that
        // need one.
        ASSERT_TRUE(source->set_connector_values("weather", {{"city", "Oslo", false}}));
    }
    auto merged = store_->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->connectors_need_secrets, (std::vector<std::string>{"imap", "smtp"}));
    EXPECT_EQ(merge_summary_to_json(*merged)["connectors_need_secrets"].dump(), R"(["imap","smtp"])");
    for (const char* key : {"vault_mode", "vault_salt", "vault_check"})
        EXPECT_EQ(store_->meta_get(key), std::nullopt) << key;
    const auto imap = store_->connector_values("imap");
    // Only the host came over. The connector is kept without its password, so that just the secret
    // has to be entered again.
    ASSERT_EQ(imap.size(), 1u);
    EXPECT_EQ(imap[0].key, "host");
    EXPECT_EQ(store_->connector_values("weather").size(), 1u);

    // A library whose vault has the same key takes the secrets.
    auto same = store_->for_owner("same");
    same->meta_set("vault_mode", "password");
    same->meta_set("vault_salt", "salt-other");
    same->meta_set("vault_check", "check-other");
    merged = same->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_TRUE(merged->connectors_need_secrets.empty());
    EXPECT_EQ(same->connector_values("smtp").size(), 2u);
    EXPECT_EQ(same->meta_get("vault_check"), "check-other");
}

// Leftovers are made by the helper that names every working copy: beside the library they go at the next
// start whatever their age, journals and all; in the shared temporary folder once they are an hour old.
TEST_P(Merge, CopiesLeftByACrashAreRemovedAtTheNextStart) {
    const std::string library = dir_.file("library.sqlite");
    std::vector<fs::path> beside;
    for (const char* role : {"bak", "merge", "check"}) {
        // The names come from the function that names real copies, so a change of the naming that
        // the cleanup does not follow fails here.
        const fs::path copy = transfer_copy_path(library, role);
        EXPECT_EQ(copy.parent_path(), dir_.path());
        beside.push_back(copy);
        beside.push_back(copy.string() + "-journal");
    }
    const fs::path stale = transfer_copy_path(":memory:", "merge");
    const fs::path stale_journal = stale.string() + "-journal";
    // The same arguments as for the stale copy, yet the path has to be another one. If the two
    // were equal, the fresh file could not survive while the stale one goes.
    const fs::path fresh = transfer_copy_path(":memory:", "merge");
    const fs::path older_name = tmp_ / "moxalt-import-left.sqlite";
    EXPECT_EQ(stale.parent_path(), tmp_);
    // A hidden .tmp file that looks much like a working copy but does not carry the library's
    // name; the cleanup must not go by the ending alone.
    const fs::path unrelated = dir_.path() / ".notes.txt.0123456789ab.tmp";
    for (const fs::path& p : beside) write_text(p.string(), "x");
    for (const fs::path& p : {stale, stale_journal, fresh, older_name, unrelated})
        write_text(p.string(), "x");
    // Two hours is past the limit of one hour. The fresh copy keeps the present time and so stays
    // under it.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const fs::path& p : {stale, stale_journal, older_name}) fs::last_write_time(p, old);
    // Only the opening matters, as the cleanup happens there; the store itself is dropped at once.
    open_store(library);
    for (const fs::path& p : beside) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_journal));
    EXPECT_FALSE(fs::exists(older_name));
    EXPECT_TRUE(fs::exists(fresh));  // a merge of another library may still be running
    EXPECT_TRUE(fs::exists(unrelated));
}

// Every row of a table as text, all its columns but the ids (which a merge maps), sorted.
std::vector<std::string> table_rows(SqliteStore& store, const std::string& table) {
    auto conn = store.lock_store_for_owner();
    // The columns are read from the database and not listed here, so a column added to the schema
    // is compared without a change to this test.
    auto columns = conn->query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table});
    EXPECT_TRUE(columns);
    std::string selected;
    for (const Row& c : *columns) {
        const std::string name = *col_text(c, 0);
        // Ids and owners may differ between equal libraries. The rule goes by name: a new column
        // that ends in _id is left out of the comparison, even if it holds something other than a
        // row's id.
        if (name == "id" || name.ends_with("_id") || name == "owner") continue;
        selected += (selected.empty() ? "" : ", ") + name;
    }
    std::vector<std::string> out;
    // A table name cannot be a bound parameter, so it is joined into the text; the callers pass
    // fixed names. No order is asked for, as the result is sorted below.
    auto rows = conn->query("SELECT " + selected + " FROM " + table);
    EXPECT_TRUE(rows) << table;
    for (const Row& row : rows.value_or(std::vector<Row>())) {
        std::string line = table + ":";
        for (const SqlValue& v : row) line += v.debug() + "|";
        out.push_back(line);
    }
    // Row order depends on ids, which differ between the two libraries, so only sorted lines can
    // be compared.
    std::sort(out.begin(), out.end());
    return out;
}

// A library exported and merged into a fresh one comes back whole: every column of every table the merge
// copies, the app's category, completion, picture, description, citations and sharing choices included.
TEST_P(Merge, ARoundTripKeepsEveryColumn) {
    fill(*store_, "mine");
    const std::int64_t app = store_->list_apps()->at(0).id;
    // From here on, columns that fill leaves at their defaults get other values. A column the
    // merge forgets would otherwise hold the same default on both sides and go unnoticed.
    ASSERT_TRUE(store_->set_app_category(app, "games"));
    ASSERT_TRUE(store_->set_app_completed(app, true));
    ASSERT_TRUE(store_->set_app_description(app, "A red thing"));
    ASSERT_TRUE(store_->set_app_citations(app, R"([{"url":"https://example.com"}])"));
    ASSERT_TRUE(store_->set_app_design_system(app, "Swiss Poster"));
    ASSERT_TRUE(store_->set_app_public(app, true));
    ASSERT_TRUE(store_->set_app_anon_readable(app, true));
    ASSERT_TRUE(store_->set_app_prompts_public(app, true));
    // Each library seeds its default folders when it opens, stamped with that second: both get one stamp.
    ASSERT_TRUE(store_->lock_store_for_owner()->execute("UPDATE folders SET created_at = 1"));
    const std::string out = dir_.file("export.sqlite");
    ASSERT_TRUE(store_->export_to(out));
    auto fresh = open_store(dir_.file("fresh.sqlite"));
    ASSERT_TRUE(fresh->lock_store_for_owner()->execute("UPDATE folders SET created_at = 1"));
    auto merged = fresh->merge(out);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->apps, 1);
    // A table that the merge starts to copy has to be added here by hand; unlike the columns, the
    // tables are not found by themselves.
    for (const char* table :
         {"apps", "app_versions", "app_windows", "app_thumbs", "prompts", "turns", "allowed_hosts", "folders",
          "vfolders", "vfiles", "vfile_data", "connectors", "connector_values", "connector_plugins"}) {
        const auto before = table_rows(*store_, table);
        // Two empty lists would be equal and prove nothing, so each listed table needs at least
        // one row from fill or from the opening of the library.
        EXPECT_FALSE(before.empty()) << table;
        EXPECT_EQ(table_rows(*fresh, table), before) << table;
    }
}

TEST_P(Merge, RefusesWhatIsNotALibrary) {
    write_text(dir_.file("text.txt"), "just words");
    EXPECT_EQ(store_->merge(dir_.file("text.txt")).error().text(), kNotLibrary);
    exec_on(dir_.file("plain.sqlite"), "CREATE TABLE notes(x)");
    EXPECT_EQ(store_->merge(dir_.file("plain.sqlite")).error().text(), kNotLibrary);
    const std::string viewed = library_file("viewed.sqlite", "");
    // Merge refuses a file with a view, while replace accepts one and drops the view.
    exec_on(viewed, "CREATE VIEW peek AS SELECT * FROM meta");
    EXPECT_EQ(store_->merge(viewed).error().text(), kNotLibrary);
    const std::string newer = library_file("newer.sqlite", "");
    exec_on(newer, "PRAGMA user_version = 30");
    EXPECT_EQ(store_->merge(newer).error().text(), kNewer);
    EXPECT_EQ(store_->merge(dir_.file("missing.sqlite")).error().text(), "No such file or directory");
    // No refused file, whatever the reason, may leave its working copy behind.
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_P(Merge, PresentAppsAreMatchedNotCopied) {
    const std::string path = library_file("other.sqlite", "other");
    ASSERT_TRUE(store_->merge(path));
    // Delete the requests and turns here: the app is found again, the requests and turns point at it.
    ASSERT_TRUE(conn()->exec_sql("DELETE FROM turns; DELETE FROM prompts;"));
    auto merged = store_->merge(path);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->apps, 0);
    EXPECT_EQ(merged->versions, 0);
    EXPECT_EQ(merged->prompts, 2);
    EXPECT_EQ(merged->turns, 1);
    const auto app = *conn()->first_int("SELECT id FROM apps");
    // Only one app exists here, so the copied rows must carry its id and not the one from the
    // file.
    EXPECT_EQ(*conn()->first_int("SELECT app_id FROM prompts WHERE app_id IS NOT NULL"), app);
    EXPECT_EQ(*conn()->first_int("SELECT app_id FROM turns"), app);
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM app_versions"), 2);
}

TEST_P(Merge, OrphanFoldersStayOutAndTheirFilesLandInTheRoot) {
    const std::string path = library_file("other.sqlite", "other");
    // The top folder goes missing; its subfolder is left without a parent.
    exec_on(path, "PRAGMA foreign_keys = OFF; DELETE FROM vfolders WHERE parent_id IS NULL;");
    // With foreign keys off, deleting the top folder does not take "Sub" with it, so "Sub" names a
    // parent that is gone. It is left out, and its other.txt joins root.txt in the root: 2 files
    // and no folder.
    auto merged = store_->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->files, 2);
    EXPECT_TRUE(store_->vfolders()->empty());
    EXPECT_EQ(store_->vfile_page({})->total, 2);
}

TEST_P(Merge, FoldersListedBeforeTheirParentsComeInAFurtherPass) {
    const std::string path = library_file("other.sqlite", "");
    // The ids run against the tree: leaf 5 lies in middle 10, which lies in top 20. Taken by id,
    // the first pass can place only the two top folders, the second "middle" and the third "leaf".
    // A single pass would lose two folders or their parents.
    exec_on(path,
            "INSERT INTO vfolders(id, owner, parent_id, name, created_at, updated_at) VALUES "
            "(20, '', NULL, 'top', 1, 1), (10, '', 20, 'middle', 1, 1), (5, '', 10, 'leaf', 1, 1), "
            "(30, '', NULL, 'other top', 1, 1);");
    auto merged = store_->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    auto folders = *store_->vfolders();
    ASSERT_EQ(folders.size(), 4u);
    std::map<std::string, VFolder> by_name;
    for (const VFolder& f : folders) by_name[f.name] = f;
    EXPECT_EQ(by_name["top"].parent_id, std::nullopt);
    // Parents are compared through the names, since the folders need not keep the ids 20, 10 and 5
    // in this library.
    EXPECT_EQ(by_name["middle"].parent_id, by_name["top"].id);
    EXPECT_EQ(by_name["leaf"].parent_id, by_name["middle"].id);
    EXPECT_EQ(by_name["other top"].parent_id, std::nullopt);
}

TEST_P(Merge, EveryOwnersRowsBecomeTheCurrentOwners) {
    const std::string path = dir_.file("shared.sqlite");
    {
        // Two owners with the same kinds of rows in one file: the merge reads both, and bob gets
        // the lot.
        auto shared = open_store(path);
        fill(*shared->for_owner("a"), "alpha");
        fill(*shared->for_owner("b"), "beta");
    }
    auto bob = store_->for_owner("bob");
    auto merged = bob->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->apps, 2);
    EXPECT_EQ(merged->connectors, 1);  // both owners had "imap": the first one is taken
    EXPECT_EQ(bob->list_apps()->size(), 2u);
    // The empty owner shares the database with bob but gets nothing from his merge.
    EXPECT_EQ(store_->list_apps()->size(), 0u);
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM apps WHERE owner = 'bob'"), 2);
}

TEST_P(Merge, WriteLimitAbandonsTheMergeWholly) {
    const std::string path = library_file("other.sqlite", "other");
    // Calls the function below the store so that the limits can be chosen. The last one, for
    // writing, is 0 ms and has run out from the start; the 300 s before it are long enough not to
    // matter.
    auto merged = merge_library_file(path, 300s, *store_, 0ms);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(), "that file is too much to merge at once");
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM apps"), 0);
    // The store takes a write again, so the abandoned merge left no transaction open.
    EXPECT_TRUE(store_->insert_app("still", "works", "<p>", "p", "m", ""));
}

TEST_P(Merge, ValuesOfTheWrongTypeRefuseTheWholeFile) {
    // SQLite stores these values despite the declared column types: a blob is kept as it is,
    // 'slow' cannot become a number, and 1.5 stays a real in an INTEGER column. The merge
    // therefore has to check each value's type itself.
    for (const char* damage : {"UPDATE apps SET title = x'00ff'", "UPDATE turns SET duration_ms = 'slow'",
                               "UPDATE vfiles SET size = 1.5", "UPDATE connector_values SET value = x'01'"}) {
        // The hash of the statement gives each damage its own file name, so that no file is
        // damaged twice.
        const std::string path =
            library_file(fmt::format("damaged-{}.sqlite", std::hash<std::string>{}(damage)), "x");
        exec_on(path, damage);
        auto merged = store_->merge(path);
        ASSERT_FALSE(merged) << damage;
        EXPECT_EQ(merged.error().text(), kNotLibrary) << damage;
    }
    EXPECT_EQ(count(*store_, "SELECT count(*) FROM apps"), 0);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_P(Merge, AnOlderFileIsMigratedFirst) {
    const std::string path = library_file("old.sqlite", "old");
    // As in the test of replace, only the number is old, so the migration steps after 12 meet
    // tables that already have their later form.
    exec_on(path, "PRAGMA user_version = 12");
    auto merged = store_->merge(path);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->apps, 1);
}

TEST(UntrustedDb, TriggersAndViewsOfTheFileNeverRun) {
    testing::TempDir dir;
    const std::string path = dir.file("t.sqlite");
    // Four objects are made: the tables t and log, the trigger tr and the view v. The last check
    // expects all four to be there still.
    exec_on(path,
            "CREATE TABLE t(x); CREATE TABLE log(y); "
            "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.x); END; "
            "CREATE VIEW v AS SELECT x FROM t;");
    auto db = Db::open(path);
    ASSERT_TRUE(db);
    // Has to come before the first statement that could fire a trigger or read a view of the file.
    ASSERT_TRUE(harden_untrusted(**db));
    ASSERT_TRUE((*db)->execute("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(*(*db)->first_int("SELECT count(*) FROM log"), 0);
    EXPECT_FALSE((*db)->query("SELECT x FROM v"));
    // With writable_schema on, SQLite would let a statement delete the schema itself. The hardened
    // connection must refuse this, and the count after it shows that nothing was removed.
    EXPECT_FALSE((*db)->exec_sql("PRAGMA writable_schema = ON; DELETE FROM sqlite_master;"));
    EXPECT_EQ(*(*db)->first_int("SELECT count(*) FROM sqlite_master"), 4);
}

TEST(ImportWatchdog, InterruptsAReadThatRunsTooLong) {
    auto db = Db::open(":memory:");
    ASSERT_TRUE(db);
    // Declared after the connection and so destroyed before it: the watchdog holds the raw handle
    // and must not outlive it.
    ImportWatchdog watchdog((*db)->raw(), 50ms);
    // The recursion has no limit, so this count never ends by itself. If the watchdog fails, the
    // test hangs rather than fails.
    auto endless = (*db)->first_int(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().text(), "interrupted");
}

TEST(ImportWatchdog, StoppedInTimeInterruptsNothing) {
    auto db = Db::open(":memory:");
    ASSERT_TRUE(db);
    {
        // The longest possible limit cannot be added to a clock that counts in nanoseconds without
        // overflow. A deadline that wrapped round would lie in the past and interrupt at once.
        ImportWatchdog watchdog((*db)->raw(), std::chrono::milliseconds::max());
        // The destructor still runs after this, so stopping and then destroying the watchdog has
        // to work.
        watchdog.stop();
    }
    EXPECT_EQ(*(*db)->first_int("SELECT 1"), 1);
}

TEST_P(Transfer, CopyRowsIntoExportClearsTheOwnerAndReplacesRows) {
    const std::string out = other("rows.sqlite");
    {
        auto target = open_store(out);
        // Written under the empty owner, the owner the copied row ends up with, so the copy meets
        // a row with the same key and has to replace it.
        target->meta_set("k", "old");
    }
    store_->for_owner("zed")->meta_set("k", "new");
    auto c = conn();
    // The name "export" is fixed: copy_rows_into_export writes to the schema attached under it.
    ASSERT_TRUE(c->execute("ATTACH DATABASE ?1 AS export", {out}));
    // The last argument is a condition in SQL that is used as it stands, so callers have to quote
    // the values in it themselves.
    ASSERT_TRUE(copy_rows_into_export(*c, "meta", "owner = 'zed'"));
    // Nothing before the equals sign means the owner was cleared; "new" after it means the old row
    // gave way.
    EXPECT_EQ(*col_text(*c->query_row("SELECT owner || '=' || value FROM export.meta WHERE key = 'k'"), 0),
              "=new");
    // An unknown table comes back as an error, and the DETACH after it still has to succeed.
    EXPECT_FALSE(copy_rows_into_export(*c, "no_such_table", "1"));
    ASSERT_TRUE(c->exec_sql("DETACH DATABASE export"));
}

}  // namespace
}  // namespace brelin
