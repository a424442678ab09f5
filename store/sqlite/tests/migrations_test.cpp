#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "store/sqlite/schema.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/fixture.hpp"
#include "store/sqlite/tests/old_schemas.hpp"

namespace brelin {
namespace {

using testing::kVersion1Tables;
using testing::TempDir;

class Migrations : public ::testing::Test {
  protected:
    // Builds an old file with `sql`, stamps its version, and opens it as the library.
    std::shared_ptr<SqliteStore> open_old(const std::string& sql, int version) {
        {
            auto db = Db::open(path_);
            EXPECT_TRUE(db);
            auto ok = (*db)->exec_sql(sql + "\nPRAGMA user_version = " + std::to_string(version) + ";");
            EXPECT_TRUE(ok) << ok.error().text();
        }
        return reopen();
    }
    std::shared_ptr<SqliteStore> reopen() {
        auto store = open_sqlite_store(path_, testing::test_folders());
        EXPECT_TRUE(store) << store.error().text();
        return store ? *store : nullptr;
    }
    std::string text(const std::string& sql, const Params& params = {}) {
        auto row = store_->lock_store_for_owner()->query_row(sql, params);
        if (!row) return "<" + row.error().text() + ">";
        auto value = col_value(*row, 0);
        return value && value->as_text() ? *value->as_text() : value ? value->debug() : "<none>";
    }
    std::int64_t number(const std::string& sql, const Params& params = {}) {
        auto n = store_->lock_store_for_owner()->first_int(sql, params);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }
    // Every row of the app tables as text, to compare a library before and after a step runs again.
    std::string dump() {
        std::string out;
        auto conn = store_->lock_store_for_owner();
        for (const char* sql :
             {"SELECT * FROM apps ORDER BY id", "SELECT * FROM prompts ORDER BY id",
              "SELECT * FROM app_windows ORDER BY app_id, idx", "SELECT * FROM app_thumbs ORDER BY app_id",
              "SELECT * FROM meta ORDER BY owner, key", "SELECT * FROM categories ORDER BY id"}) {
            auto rows = conn->query(sql);
            for (const Row& row : *rows) {
                for (const auto& v : row) out += v.debug() + "|";
                out += "\n";
            }
        }
        return out;
    }

    TempDir dir_;
    std::string path_ = dir_.file("library.sqlite");
    std::shared_ptr<SqliteStore> store_;
};

TEST_F(Migrations, Version0FileGetsEveryColumnAndOwnerKeys) {
    store_ = open_old(std::string(kVersion1Tables) + R"sql(
INSERT INTO apps VALUES (1, 'make a clock', 'make a clock', 'Clock', '<p>clock', 'anthropic', 'm', 10, 10, 10, 2);
INSERT INTO meta VALUES ('vault_mode', 'password');
INSERT INTO folders VALUES ('Work', '/w', 5);
INSERT INTO allowed_hosts VALUES ('example.com', 6);
INSERT INTO connectors VALUES ('email', 1, 7);
INSERT INTO connector_values VALUES ('email', 'host', 'imap.example.com', 0);
INSERT INTO connector_plugins VALUES ('p', 'h', 8);
INSERT INTO app_thumbs VALUES (1, 'data:image/png;base64,AAAA');
)sql",
                      0);
    ASSERT_TRUE(store_);
    EXPECT_EQ(number("PRAGMA user_version"), 29);
    for (const char* column :
         {"deleted_at", "html2", "title2", "split", "layout", "language", "public", "anon_readable",
          "category", "owner", "citations", "prompts_public", "design_system", "description", "completed"}) {
        EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('apps') WHERE name = ?1", {column}), 1)
            << column;
    }
    EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('turns')"), 32);
    EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('prompts') WHERE name = 'root_id'"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('vfiles') WHERE name IN ('owner', 'folder_id')"),
              2);
    EXPECT_EQ(store_->meta_get("vault_mode"), "password");
    EXPECT_EQ(text("SELECT path FROM folders WHERE owner = '' AND name = 'work'"), "/w");
    EXPECT_EQ(number("SELECT count(*) FROM allowed_hosts WHERE owner = '' AND host = 'example.com'"), 1);
    EXPECT_EQ(text("SELECT hash FROM connector_plugins WHERE owner = '' AND id = 'p'"), "h");
    EXPECT_EQ(text("SELECT rev FROM app_thumbs WHERE app_id = 1"), fnv1a_hex("data:image/png;base64,AAAA"));
    // The rebuilt connector tables keep their cascade.
    EXPECT_EQ(*store_->lock_store_for_owner()->execute("DELETE FROM connectors WHERE id = 'email'"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM connector_values"), 0);
    // The apps of a file without the full-text table are found by it afterwards.
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'clock'"), 1);
    EXPECT_EQ(number("PRAGMA foreign_keys"), 1);
}

TEST_F(Migrations, EveryStepIsSafeToRunAgain) {
    store_ = open_old(std::string(kVersion1Tables) + R"sql(
INSERT INTO apps VALUES (1, 'a', 'a', 'A', '<p>a', NULL, NULL, 10, 10, 10, 1);
INSERT INTO apps VALUES (2, 'b', 'b', 'B', '<p>b', NULL, NULL, 20, 20, 20, 1);
ALTER TABLE prompts ADD COLUMN root_id INTEGER;
INSERT INTO prompts VALUES (1, 'a', 1, 0, 10, NULL);
INSERT INTO prompts VALUES (2, 'b', 2, 0, 20, 1);
INSERT INTO apps VALUES (3, ' a ', 'a', 'A2', '<p>a2', NULL, NULL, 30, 30, 30, 1);
INSERT INTO prompts VALUES (3, 'a', 3, 0, 30, 1);
INSERT INTO apps VALUES (4, 'shared one', 's', 'S', '<p>s', 'shared', NULL, 40, 40, 40, 1);
INSERT INTO prompts VALUES (4, 'shared one', 4, 0, 40, 1);
INSERT INTO app_thumbs VALUES (1, 'data:x');
)sql",
                      2);
    ASSERT_TRUE(store_);
    const std::string before = dump();
    {
        auto conn = store_->lock_store_for_owner();
        auto again = run_migrations(*conn, 0);
        ASSERT_TRUE(again) << again.error().text();
        ASSERT_TRUE(conn->exec_sql("PRAGMA user_version = 0"));
    }
    store_.reset();
    store_ = reopen();
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 2"), "a \u2192 b");  // step 18 ran once, not twice
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 3"), " a ");  // its request is the first request
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 4"), "shared one");  // received apps keep theirs
}

// A file of version 7 still keeps an app's second window in the apps row.
constexpr const char* kVersion7Apps = R"sql(
CREATE TABLE apps (id INTEGER PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', prompt TEXT NOT NULL, prompt_norm TEXT NOT NULL,
  title TEXT NOT NULL, html TEXT NOT NULL, provider TEXT, model TEXT, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL, use_count INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER, html2 TEXT, title2 TEXT, split INTEGER);
CREATE TABLE app_versions (id INTEGER PRIMARY KEY, app_id INTEGER NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
  version INTEGER NOT NULL, kind TEXT NOT NULL, request TEXT NOT NULL, prompt TEXT NOT NULL, title TEXT NOT NULL,
  html TEXT NOT NULL, html_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, lines_added INTEGER NOT NULL,
  lines_removed INTEGER NOT NULL, provider TEXT, model TEXT, restored_from INTEGER, created_at INTEGER NOT NULL,
  UNIQUE (app_id, version));
INSERT INTO apps VALUES (1, '', 'two panes', 'two panes', 'Two', '<p>one', NULL, NULL, 1, 1, 1, 0, NULL, '<p>two', NULL, 30);
INSERT INTO apps VALUES (2, '', 'plain', 'plain', 'Plain', '<p>plain', NULL, NULL, 1, 1, 1, 0, NULL, NULL, NULL, NULL);
)sql";

TEST_F(Migrations, Version7MovesTheSecondWindowAndSkipsStep1) {
    store_ = open_old(kVersion7Apps, 7);
    ASSERT_TRUE(store_);
    EXPECT_EQ(text("SELECT title || '|' || html FROM app_windows WHERE app_id = 1 AND idx = 1"), "|<p>two");
    EXPECT_EQ(text("SELECT layout FROM apps WHERE id = 1"), "[30,70]");
    EXPECT_EQ(text("SELECT layout FROM apps WHERE id = 2"), "Null");
    // Step 1 belongs to files below version 7 only.
    EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('app_versions') WHERE name = 'deleted_at'"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('app_versions') WHERE name = 'html2'"), 1);

    const std::string before = dump();
    {
        auto conn = store_->lock_store_for_owner();
        ASSERT_TRUE(conn->exec_sql("PRAGMA user_version = 7"));
    }
    store_.reset();
    store_ = reopen();
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(number("SELECT count(*) FROM app_windows"), 1);
}

// Version 13 and 14 files: owners everywhere, no conversation roots yet.
std::string version14_file() {
    return R"sql(
CREATE TABLE apps (id INTEGER PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', prompt TEXT NOT NULL, prompt_norm TEXT NOT NULL,
  title TEXT NOT NULL, html TEXT NOT NULL, provider TEXT, model TEXT, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL, use_count INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER, html2 TEXT, title2 TEXT, split INTEGER, layout TEXT, language TEXT,
  public INTEGER NOT NULL DEFAULT 0, anon_readable INTEGER NOT NULL DEFAULT 0, category TEXT);
CREATE TABLE prompts (id INTEGER PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', text TEXT NOT NULL,
  app_id INTEGER REFERENCES apps(id) ON DELETE SET NULL, from_cache INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE turns (id INTEGER PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', prompt_id INTEGER, app_id INTEGER,
  provider TEXT, model TEXT, effort TEXT, source TEXT NOT NULL, fresh INTEGER NOT NULL, outcome TEXT NOT NULL,
  started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, wait_ms INTEGER NOT NULL, lookup_ms INTEGER NOT NULL,
  first_token_ms INTEGER, steps INTEGER NOT NULL, tool_calls INTEGER NOT NULL, renders INTEGER NOT NULL,
  html_bytes INTEGER NOT NULL, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  cache_read INTEGER NOT NULL, cache_write INTEGER NOT NULL);
CREATE TABLE meta (owner TEXT NOT NULL DEFAULT '', key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (owner, key));
CREATE TABLE app_thumbs (app_id INTEGER PRIMARY KEY REFERENCES apps(id) ON DELETE CASCADE, data TEXT NOT NULL);
)sql";
}

std::string turn(int id, const char* owner, int prompt, const char* app, int fresh, int started) {
    return "INSERT INTO turns(id, owner, prompt_id, app_id, source, fresh, outcome, started_at, duration_ms, "
           "wait_ms, "
           "lookup_ms, steps, tool_calls, renders, html_bytes, input_tokens, output_tokens, cache_read, "
           "cache_write) VALUES (" +
           std::to_string(id) + ", '" + owner + "', " + std::to_string(prompt) + ", " + app + ", 'model', " +
           std::to_string(fresh) + ", 'ok', " + std::to_string(started) +
           ", 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0);\n";
}

class Version14 : public Migrations, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(At, Version14, ::testing::Values(13, 14));

TEST_P(Version14, ConversationRootsAndRequestChains) {
    std::string sql = version14_file();
    sql += R"sql(
INSERT INTO apps(id, owner, prompt, prompt_norm, title, html, created_at, updated_at, last_used_at, public)
  VALUES (1, '', 'make a timer', 'make a timer', 'Timer', '<p>t', 100, 100, 100, 1),
         (2, '', 'a notepad', 'a notepad', 'Notes', '<p>n', 400, 400, 400, 0),
         (3, '', 'make it blue', 'make it blue', 'Blue timer', '<p>b', 500, 500, 500, 0),
         (5, 'b', 'other owner', 'other owner', 'B', '<p>x', 450, 450, 450, 0);
INSERT INTO prompts(id, owner, text, app_id, from_cache, created_at) VALUES
  (1, '', 'make a timer', 1, 0, 100),
  (2, '', 'a notepad', 2, 0, 400),
  (3, '', 'make it blue', 1, 0, 500),
  (4, 'b', 'other owner', 5, 0, 450),
  (5, '', 'and a title', NULL, 0, 600),
  (6, '', 'much later', NULL, 0, 100000);
)sql";
    sql += turn(1, "", 1, "1", 1, 100);
    sql += turn(2, "", 2, "2", 1, 400);        // another conversation, 5 minutes later
    sql += turn(3, "", 3, "NULL", 0, 500);     // refines the first one: skips the newer notepad conversation
    sql += turn(4, "b", 4, "NULL", 0, 450);    // another owner: starts its own conversation
    sql += turn(5, "", 5, "NULL", 0, 600);     // opened no app: joins the newest open conversation
    sql += turn(6, "", 6, "NULL", 0, 100000);  // more than 12 hours after everything
    sql += "INSERT INTO meta VALUES ('', 'k', 'v');";
    store_ = open_old(sql, GetParam());
    ASSERT_TRUE(store_);
    EXPECT_EQ(text("SELECT root_id FROM prompts WHERE id = 3"), "Int(1)");
    EXPECT_EQ(text("SELECT root_id FROM prompts WHERE id = 4"), "Null");
    EXPECT_EQ(text("SELECT root_id FROM prompts WHERE id = 5"), "Int(2)");
    EXPECT_EQ(text("SELECT root_id FROM prompts WHERE id = 6"), "Null");
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 3"), "make it blue");
    EXPECT_EQ(number("SELECT prompts_public FROM apps WHERE id = 1"), 1);
    EXPECT_EQ(number("SELECT prompts_public FROM apps WHERE id = 2"), 0);
    EXPECT_EQ(store_->meta_get("k"), "v");
}

TEST_F(Migrations, Version1RebuildsTitlesAndChains) {
    store_ = open_old(std::string(kVersion1Tables) + R"sql(
INSERT INTO apps VALUES (1, 'old', 'old', '', '<html><title>World Clock</title>', NULL, NULL, 1, 1, 1, 0);
INSERT INTO apps VALUES (2, 'lonely request', 'x', '', '<p>no title', NULL, NULL, 1, 1, 1, 0);
INSERT INTO apps VALUES (3, 'cafe', 'cafe', '', CAST(X'3C7469746C653E436166FF3C2F7469746C653E' AS TEXT), NULL,
  NULL, 1, 1, 1, 0);
INSERT INTO apps VALUES (4, 'own title', 'own title', ' Kept  Title ', '<title>Page</title>', NULL, NULL, 1, 1,
  1, 0);
INSERT INTO prompts VALUES (1, 'make a clock', 1, 0, 1);
INSERT INTO prompts VALUES (2, 'from the cache', 1, 1, 2);
INSERT INTO prompts VALUES (3, 'Make It RED', 1, 0, 3);
)sql",
                      1);
    ASSERT_TRUE(store_);
    // A page with bytes that are not UTF-8 is read with U+FFFD for them; a title of the app's own is kept.
    EXPECT_EQ(text("SELECT title FROM apps WHERE id = 3"), "Caf\uFFFD");
    EXPECT_EQ(text("SELECT title FROM apps WHERE id = 4"), "Kept Title");
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 4"), "own title");
    EXPECT_EQ(text("SELECT title FROM apps WHERE id = 1"), "World Clock");
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 1"), "make a clock \u2192 Make It RED");
    EXPECT_EQ(text("SELECT prompt_norm FROM apps WHERE id = 1"), "make a clock \u2192 make it red");
    EXPECT_EQ(text("SELECT title FROM apps WHERE id = 2"), "lonely request");
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'red'"), 1);
}

// A file without the full-text table gets it after the steps, from the titles and requests as they rewrote
// them: the index holds exactly the rows (the check compares it with them) and finds the new words.
TEST_F(Migrations, FullTextOfAFileWithoutItHoldsTheMigratedRows) {
    store_ = open_old(std::string(kVersion1Tables) + R"sql(
INSERT INTO apps VALUES (1, 'old', 'old', '', '<html><title>World Clock</title>', NULL, NULL, 1, 1, 1, 0);
INSERT INTO apps VALUES (2, 'a drum machine', 'a drum machine', 'Drums', '<p>d', NULL, NULL, 2, 2, 2, 0);
INSERT INTO prompts VALUES (1, 'make a clock', 1, 0, 1);
INSERT INTO prompts VALUES (2, 'Make It RED', 1, 0, 3);
)sql",
                      1);
    ASSERT_TRUE(store_);
    auto checked = store_->lock_store_for_owner()->execute(
        "INSERT INTO apps_fts(apps_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'red'"), 1);
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'world'"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM apps_fts WHERE apps_fts MATCH 'old'"), 0);
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'drum'"), 2);
    // Opened again, the table made by the first open is kept as it is.
    const std::string before = dump();
    store_.reset();
    store_ = reopen();
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'red'"), 1);
}

TEST_F(Migrations, FullTextHoldsTheChainsTheStepsMade) {
    store_ = open_old(std::string(kVersion1Tables) + R"sql(
INSERT INTO apps VALUES (1, 'make a timer', 'make a timer', 'Timer', '<p>t', NULL, NULL, 100, 100, 100, 1);
INSERT INTO apps VALUES (2, 'make it blue', 'make it blue', 'Blue', '<p>b', NULL, NULL, 500, 500, 500, 1);
ALTER TABLE prompts ADD COLUMN root_id INTEGER;
INSERT INTO prompts VALUES (1, 'make a timer', 1, 0, 100, NULL);
INSERT INTO prompts VALUES (2, 'make it blue', 2, 0, 500, 1);
)sql",
                      2);
    ASSERT_TRUE(store_);
    EXPECT_EQ(text("SELECT prompt FROM apps WHERE id = 2"), "make a timer \u2192 make it blue");
    auto checked = store_->lock_store_for_owner()->execute(
        "INSERT INTO apps_fts(apps_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(number("SELECT count(*) FROM apps_fts WHERE apps_fts MATCH 'timer'"), 2);
    EXPECT_EQ(number("SELECT rowid FROM apps_fts WHERE apps_fts MATCH 'blue'"), 2);
}

TEST_F(Migrations, FailedOwnerRebuildIsKeptWholeOrNotAtAll) {
    // A settings table without its value column makes the rebuild of step 8 fail half-way.
    std::string sql = kVersion1Tables;
    sql.replace(sql.find("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"),
                std::string_view("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);").size(),
                "CREATE TABLE meta (key TEXT PRIMARY KEY, val TEXT NOT NULL);");
    {
        auto db = Db::open(path_);
        ASSERT_TRUE(
            (*db)->exec_sql(sql + "INSERT INTO allowed_hosts VALUES ('h', 1); PRAGMA user_version = 12;"));
    }
    auto failed = open_sqlite_store(path_, testing::test_folders());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no such column: value");
    auto db = Db::open(path_);
    EXPECT_EQ(*(*db)->first_int("PRAGMA user_version"), 12);
    // The tables rebuilt before the failure are back as they were.
    EXPECT_EQ(
        *(*db)->first_int("SELECT count(*) FROM pragma_table_info('allowed_hosts') WHERE name = 'owner'"), 0);
    EXPECT_EQ(*(*db)->first_int("SELECT count(*) FROM allowed_hosts"), 1);
    EXPECT_EQ(*(*db)->first_int("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
}

TEST_F(Migrations, DesignSystemsRenamedAndCategoriesSeededAgain) {
    store_ = reopen();
    {
        auto conn = store_->lock_store_for_owner();
        ASSERT_TRUE(
            conn->exec_sql("INSERT INTO apps(id, prompt, prompt_norm, title, html, created_at, updated_at, "
                           "last_used_at, design_system) "
                           "VALUES (1, 'p', 'p', 't', 'h', 1, 1, 1, 'Herm\u00e8s'), (2, 'p', 'p', 't', 'h', "
                           "1, 1, 1, 'Mine');"
                           "DELETE FROM categories WHERE id = 'music'; UPDATE categories SET position = 40 "
                           "WHERE id = 'games';"
                           "PRAGMA user_version = 22;"));
    }
    store_.reset();
    store_ = reopen();
    EXPECT_EQ(text("SELECT design_system FROM apps WHERE id = 1"), "Atelier Orange");
    EXPECT_EQ(text("SELECT design_system FROM apps WHERE id = 2"), "Mine");
    EXPECT_EQ(number("SELECT position FROM categories WHERE id = 'music'"), 6);
    EXPECT_EQ(number("SELECT position FROM categories WHERE id = 'games'"), 40);
}

}  // namespace
}  // namespace brelin
