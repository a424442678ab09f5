#include "store/sqlite/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <tuple>

#include "base/unicode.hpp"
#include "store/sqlite/schema.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;
using testing::TempDir;

std::vector<std::string> column_names(Db& db, const std::string& table) {
    std::vector<std::string> names;
    auto rows = db.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table});
    for (const Row& row : *rows) names.push_back(*col_text(row, 0));
    return names;
}

std::vector<std::string> names_of(Db& db, const std::string& type) {
    std::vector<std::string> names;
    auto rows = db.query(
        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name", {type});
    for (const Row& row : *rows) {
        names.push_back(*col_text(row, 0));
    }
    return names;
}

class OpenStore : public StoreTest {};
BRELIN_STORE_TEST_SUITE(OpenStore);

TEST_P(OpenStore, FreshLibraryHasTheWholeSchema) {
    EXPECT_EQ(*db().first_int("PRAGMA user_version"), 29);
    EXPECT_EQ(
        column_names(db(), "apps"),
        (std::vector<std::string>{
            "id",          "owner",         "prompt",     "prompt_norm", "title",          "html",
            "provider",    "model",         "created_at", "updated_at",  "last_used_at",   "use_count",
            "deleted_at",  "html2",         "title2",     "split",       "layout",         "language",
            "public",      "anon_readable", "category",   "citations",   "prompts_public", "design_system",
            "description", "completed"}));
    EXPECT_EQ(column_names(db(), "app_versions").size(), 20u);
    EXPECT_EQ(column_names(db(), "app_versions").back(), "split");
    EXPECT_EQ(column_names(db(), "turns").size(), 32u);
    EXPECT_EQ(names_of(db(), "trigger"),
              (std::vector<std::string>{"app_words_ad", "app_words_ai", "app_words_au", "apps_ad", "apps_ai",
                                        "apps_au"}));
    EXPECT_EQ(names_of(db(), "index"),
              (std::vector<std::string>{"apps_counted",  "apps_created",  "apps_found",       "apps_listed",
                                        "apps_live",     "apps_owner",    "apps_prompt_norm", "apps_public",
                                        "meta_key",      "prompts_app",   "prompts_created",  "prompts_owner",
                                        "prompts_root",  "turns_app",     "turns_owner",      "turns_prompt",
                                        "turns_started", "vfiles_browse", "vfiles_created",   "vfiles_sha256",
                                        "vfolders_name"}));
    for (const char* table :
         {"categories",     "prompts",       "apps",       "app_versions",     "app_windows",
          "app_thumbs",     "allowed_hosts", "folders",    "vfolders",         "vfiles",
          "vfile_data",     "meta",          "connectors", "connector_values", "connector_plugins",
          "turns",          "apps_fts",      "app_words",  "app_word_apps",    "app_word_lists",
          "app_words_stale"}) {
        EXPECT_EQ(*db().first_int("SELECT count(*) FROM sqlite_master WHERE name = ?1", {table}), 1) << table;
    }
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM categories"), 12);
}

TEST_P(OpenStore, DeletingAnAppTakesWhatHangsOnIt) {
    auto id = store_->insert_app("make a clock", "Clock", "<p>c", "p", "m", "");
    ASSERT_TRUE(id);
    ASSERT_TRUE(store_->set_app_thumb(*id, std::string("data:x")));
    ASSERT_TRUE(db().exec_sql(
        "INSERT INTO app_windows(app_id, idx, title, html) VALUES (" + std::to_string(*id) +
        ", 1, 'w', 'h');"
        "INSERT INTO prompts(owner, text, app_id, created_at) VALUES ('', 'make a clock', " +
        std::to_string(*id) +
        ", 1);"
        "INSERT INTO turns(owner, prompt_id, app_id, source, fresh, outcome, started_at, duration_ms, "
        "wait_ms, lookup_ms, "
        "steps, tool_calls, renders, html_bytes, input_tokens, output_tokens, cache_read, cache_write) "
        "VALUES ('', 1, " +
        std::to_string(*id) + ", 'model', 1, 'ok', 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0);"));
    ASSERT_TRUE(db().execute("DELETE FROM apps WHERE id = ?1", {*id}));
    for (const char* table : {"app_versions", "app_windows", "app_thumbs"}) {
        EXPECT_EQ(*db().first_int(std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM prompts WHERE app_id IS NULL"), 1);
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM turns WHERE app_id IS NULL"), 1);
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM apps_fts WHERE apps_fts MATCH 'clock'"), 0);
}

TEST_P(OpenStore, FullTextFollowsTitleAndRequestOnly) {
    auto id = *store_->insert_app("make a clock", "Clock", "<p>c", "p", "m", "");
    auto matches = [&](const char* word) {
        return *db().first_int("SELECT count(*) FROM apps_fts WHERE apps_fts MATCH ?1", {word});
    };
    EXPECT_EQ(matches("clock"), 1);
    ASSERT_TRUE(db().execute("UPDATE apps SET html = 'timer' WHERE id = ?1", {id}));
    EXPECT_EQ(matches("timer"), 0);
    ASSERT_TRUE(store_->set_app_title(id, "Caf\u00e9 Timer"));
    EXPECT_EQ(matches("timer"), 1);
    EXPECT_EQ(matches("cafe"), 1);   // diacritics removed
    EXPECT_EQ(matches("clock"), 1);  // still in the request
}

TEST_P(OpenStore, FileFoldersCascadeAndNamesAreUniquePerParent) {
    ASSERT_TRUE(db().exec_sql(
        "INSERT INTO vfolders(id, owner, parent_id, name, created_at, updated_at) VALUES (1, '', NULL, "
        "'Docs', 1, 1),"
        " (2, '', 1, 'Docs', 1, 1), (3, 'b', NULL, 'docs', 1, 1);"
        "INSERT INTO vfiles(id, owner, name, folder_id, mime, size, sha256, created_at, updated_at) VALUES"
        " (1, '', 'a.txt', 2, 'text/plain', 1, 'x', 1, 1);"
        "INSERT INTO vfile_data(file_id, data) VALUES (1, x'41');"));
    EXPECT_FALSE(
        db().exec_sql("INSERT INTO vfolders(owner, parent_id, name, created_at, updated_at) VALUES ('', "
                      "NULL, 'docs', 1, 1)"));
    ASSERT_TRUE(db().execute("DELETE FROM vfolders WHERE id = 1"));
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM vfolders"), 1);
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM vfiles"), 0);
    EXPECT_EQ(*db().first_int("SELECT count(*) FROM vfile_data"), 0);
}

TEST_P(OpenStore, PragmasAreSet) {
    auto journal = db().query_row("PRAGMA journal_mode");
    EXPECT_EQ(*col_text(*journal, 0), GetParam() ? "wal" : "memory");
    EXPECT_EQ(*db().first_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*db().first_int("PRAGMA recursive_triggers"), 0);
    EXPECT_EQ(*db().first_int("PRAGMA cache_size"), -64000);
    EXPECT_EQ(*db().first_int("PRAGMA journal_size_limit"), 67108864);
    if (GetParam()) {
        EXPECT_EQ(*db().first_int("PRAGMA synchronous"), 1);
        EXPECT_EQ(*db().first_int("PRAGMA mmap_size"), 1073741824);
    }
}

TEST_P(OpenStore, SeedsDefaultFoldersOnce) {
    auto rows = db().query("SELECT name, path FROM folders WHERE owner = '' ORDER BY name");
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(*col_text((*rows)[0], 0), "documents");
    EXPECT_EQ(*col_text((*rows)[1], 1), "/home/p/Pictures");
    EXPECT_EQ(store_->meta_get("folders_seeded"), "1");
}

TEST_P(OpenStore, OwnerFunctionFollowsTheHandle) {
    auto a = store_->for_owner("a");
    auto b = store_->for_owner("b");
    { EXPECT_EQ(*col_text(*a->lock_store_for_owner()->query_row("SELECT owner()"), 0), "a"); }
    { EXPECT_EQ(*col_text(*b->lock_store_for_owner()->query_row("SELECT owner()"), 0), "b"); }
    a->meta_set("k", "va");
    b->meta_set("k", "vb");
    EXPECT_EQ(a->meta_get("k"), "va");
    EXPECT_EQ(b->meta_get("k"), "vb");
    EXPECT_EQ(store_->meta_get("k"), std::nullopt);
}

TEST_P(OpenStore, OwnersStaySeparateAcrossThreads) {
    auto worker = [&](std::string owner) {
        auto handle = store_->for_owner(owner);
        for (int i = 0; i < 200; ++i) {
            handle->meta_set("k", owner + std::to_string(i));
            if (handle->meta_get("k") != owner + std::to_string(i)) return false;
        }
        return true;
    };
    auto a = std::async(std::launch::async, worker, "a");
    auto b = std::async(std::launch::async, worker, "b");
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST_P(OpenStore, BoundValuesStayOutOfErrorTexts) {
    ASSERT_TRUE(db().execute("INSERT INTO connectors(owner, id, updated_at) VALUES ('', 'mail', 1)"));
    const std::string secret = "hunter2-password";
    const char* sql =
        "INSERT INTO connector_values(owner, connector, key, value, secret) VALUES ('', ?1, 'password', ?2, "
        "1)";
    ASSERT_TRUE(db().execute(sql, {"mail", secret}));
    auto duplicate = db().execute(sql, {"mail", secret});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().text().find(secret), std::string::npos);
    auto orphan = db().execute(sql, {"nowhere", secret});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text().find(secret), std::string::npos);
}

TEST_P(OpenStore, UnicodeLowerFunction) {
    EXPECT_EQ(*col_text(*db().query_row("SELECT unicode_lower(?1)", {"\u039f\u0394\u039f\u03a3"}), 0),
              "\u03bf\u03b4\u03bf\u03c2");
    // Bad bytes of an old row read as U+FFFD instead of failing the statement.
    EXPECT_EQ(*col_text(*db().query_row("SELECT unicode_lower(?1)", {std::string("CAF\xc3 \xff")}), 0),
              "caf\ufffd \ufffd");
    for (SqlValue bad : {SqlValue(), SqlValue(5), SqlValue(1.5), SqlValue(Blob{{1}})}) {
        auto r = db().query("SELECT unicode_lower(?1)", {bad});
        ASSERT_FALSE(r) << bad.debug();
        EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
    }
}

TEST_P(OpenStore, UnicodeLowerOfLongTextsIsThatOfTheWholeText) {
    // Pieces that are not plain ASCII are lowered once and remembered: repeated, at the start or end, next to
    // several spaces or alone, they lower as the whole text does.
    const std::string texts[] = {
        "MAKE A Clock \u2192 ADD alarms \u2192 make it RED \u2192 \u2192",
        "\u2192 \u039f\u0394\u039f\u03a3  \u039f\u0394\u039f\u03a3 end\u03a3 \u03a3x",
        "  \u0130stanbul   \u212a \u00c9T\u00c9  ",
        "\u65e5\u672c\u8a9e\u306e\u30e1\u30e2 ABC\u00c9def\u2192GHI",
        "",
        " ",
        "plain ASCII ONLY",
    };
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text : texts) {
            auto row = db().query_row("SELECT unicode_lower(?1)", {text});
            ASSERT_TRUE(row) << row.error().text();
            EXPECT_EQ(*col_text(*row, 0), *unicode_lower(text)) << text;
        }
    }
}

TEST_P(OpenStore, HasWordsFunction) {
    const std::string text = "World CLOCK \u2192 add \u039f\u0394\u039f\u03a3 100% done_";
    const std::pair<std::vector<std::string>, std::int64_t> cases[] = {
        {{"clock"}, 1},
        {{"world", "clock"}, 1},
        {{"orld clo"}, 1},
        {{"\u03bf\u03b4\u03bf\u03c2"}, 1},
        {{"100%", "done_"}, 1},
        {{"CLOCK"}, 0},  // words come lower-cased
        {{"clock", "alarm"}, 0},
        {{"%"}, 1},
        {{"_x"}, 0},
        {{}, 1},
    };
    for (const auto& [words, expected] : cases) {
        std::string sql = "SELECT has_words(?1";
        Params params{text};
        for (const std::string& word : words) {
            params.emplace_back(word);
            sql += ", ?" + std::to_string(params.size());
        }
        auto row = db().query_row(sql + ")", params);
        ASSERT_TRUE(row) << row.error().text();
        EXPECT_EQ(*col_int(*row, 0), expected) << (words.empty() ? "" : words[0]);
    }
    // Bad bytes of an old row read as U+FFFD; a value that is not a text fails without quoting it.
    EXPECT_EQ(*db().first_int("SELECT has_words(?1, ?2)", {std::string("CAF\xc3 \xff"), "caf\ufffd"}), 1);
    // As LIKE reads them, the noncharacters U+FFFE and U+FFFF are U+FFFD, in the text and in a word.
    for (const auto& [in, word, expected] : std::initializer_list<std::tuple<const char*, const char*, int>>{
             {"odd\uffffmark", "d\ufffdm", 1},
             {"odd\ufffemark", "d\uffffm", 1},
             {"odd\ufffdmark", "d\ufffem", 1},
             {"odd\uffffmark", "d\uffefm", 0},
             {"\uffef\uffff", "\uffef\ufffd", 1}}) {
        EXPECT_EQ(*db().first_int("SELECT has_words(?1, ?2)", {std::string(in), std::string(word)}), expected)
            << word;
        EXPECT_EQ(*db().first_int("SELECT unicode_lower(?1) LIKE '%' || ?2 || '%'",
                                  {std::string(in), std::string(word)}),
                  expected)
            << word;
    }
    auto r = db().query("SELECT has_words(?1, 'x')", {SqlValue(5)});
    EXPECT_FALSE(r);
}

TEST_P(OpenStore, MetaGetAndSet) {
    EXPECT_EQ(store_->meta_get("never"), std::nullopt);
    store_->meta_set("x", "1");
    store_->meta_set("x", "2");
    EXPECT_EQ(store_->meta_get("x"), "2");
    store_->meta_set("empty", "");
    EXPECT_EQ(store_->meta_get("empty"), "");
    EXPECT_EQ(store_->meta_get_checked("x").value(), "2");
    EXPECT_EQ(store_->meta_get_checked("empty").value(), "");
    EXPECT_EQ(store_->meta_get_checked("never").value(), std::nullopt);
    EXPECT_TRUE(store_->meta_set_checked("salt", "abc"));
    EXPECT_EQ(store_->kind(), "sqlite");
    EXPECT_EQ(store_->location(), path_);
}

TEST(OpenSqliteStore, CreatesMissingFoldersAndReopensWithoutReseeding) {
    TempDir dir;
    std::string path = dir.file("deep/er/library.sqlite");
    {
        auto store = open_sqlite_store(path, testing::test_folders());
        ASSERT_TRUE(store) << store.error().text();
        auto conn = (*store)->lock_store_for_owner();
        ASSERT_TRUE(conn->execute("DELETE FROM folders WHERE name = 'pictures'"));
        ASSERT_TRUE(conn->execute("UPDATE folders SET path = '/mine' WHERE name = 'documents'"));
    }
    auto store = open_sqlite_store(path, testing::test_folders());
    ASSERT_TRUE(store);
    auto rows = (*store)->lock_store_for_owner()->query("SELECT name, path FROM folders ORDER BY name");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*col_text((*rows)[0], 1), "/mine");
}

TEST(OpenSqliteStore, ANewLibraryAndItsSideFilesArePrivate) {
    TempDir dir;
    const mode_t old_umask = ::umask(022);
    std::string path = dir.file("data/library.sqlite");
    auto store = open_sqlite_store(path, testing::test_folders());
    ::umask(old_umask);
    ASSERT_TRUE(store) << store.error().text();
    (*store)->meta_set("x", "1");  // a write, so the -wal and -shm files exist
    for (const std::string& name : {dir.file("data"), path, path + "-wal", path + "-shm"}) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, name == dir.file("data") ? 0700u : 0600u);
    }
}

TEST(OpenSqliteStore, MissingPicturesAndExistingFolderOfAnyCase) {
    TempDir dir;
    std::string path = dir.file("library.sqlite");
    {
        auto db = Db::open(path);
        ASSERT_TRUE(create_schema(**db));
        ASSERT_TRUE((*db)->exec_sql(
            "INSERT INTO folders(owner, name, path, created_at) VALUES ('', 'DOCUMENTS', '/own', 1)"));
    }
    auto store = open_sqlite_store(path, KnownFolders{std::nullopt, "/home/p/Documents"});
    ASSERT_TRUE(store) << store.error().text();
    auto rows = (*store)->lock_store_for_owner()->query("SELECT name, path FROM folders ORDER BY name");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*col_text((*rows)[0], 0), "DOCUMENTS");
    EXPECT_EQ(*col_text((*rows)[0], 1), "/own");
    EXPECT_EQ((*store)->meta_get("folders_seeded"), "1");
}

TEST(OpenSqliteStore, NewerLibraryIsRefusedAndLeftUntouched) {
    TempDir dir;
    std::string path = dir.file("library.sqlite");
    {
        auto db = Db::open(path);
        ASSERT_TRUE((*db)->exec_sql(
            "CREATE TABLE apps(id INTEGER PRIMARY KEY, future TEXT); PRAGMA user_version = 31;"));
    }
    auto size_before = std::filesystem::file_size(path);
    auto store = open_sqlite_store(path, testing::test_folders());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "that database comes from a newer version of Brelin");
    auto db = Db::open(path);
    EXPECT_EQ(*(*db)->first_int("PRAGMA user_version"), 31);
    EXPECT_EQ(*(*db)->first_int("SELECT count(*) FROM sqlite_master"), 1);
    EXPECT_EQ(std::filesystem::file_size(path), size_before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// Builds that raised the version for the index of words wrote 30 into the person's own library; that file
// holds nothing else new, so it opens (the index made again if need be) and is written back as 29.
TEST(OpenSqliteStore, ItsOwnLibraryAt30OpensAndGoesBackTo29) {
    TempDir dir;
    std::string path = dir.file("library.sqlite");
    {
        auto store = open_sqlite_store(path, testing::test_folders());
        ASSERT_TRUE(store) << store.error().text();
        ASSERT_TRUE((*store)->insert_app("make a garden planner", "Garden", "<p>g", "p", "m", ""));
        ASSERT_TRUE((*store)->lock_store_for_owner()->exec_sql(
            "PRAGMA user_version = 30; DROP TABLE app_word_lists;"));
    }
    auto store = open_sqlite_store(path, testing::test_folders());
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(*(*store)->lock_store_for_owner()->first_int("PRAGMA user_version"), 29);
    EXPECT_EQ((*store)->apps_page({.q = "garden"})->total, 1);
}

TEST(OpenSqliteStore, NotADatabaseGivesSqlitesText) {
    TempDir dir;
    std::string path = dir.file("library.sqlite");
    { std::ofstream(path) << std::string(4096, 'x'); }
    auto store = open_sqlite_store(path, testing::test_folders());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "file is not a database");
}

TEST(KnownFolders, ReadsUserDirs) {
    TempDir dir;
    {
        std::ofstream(dir.file("user-dirs.dirs"))
            << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n";
    }
    std::string old_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    setenv("HOME", "/home/p", 1);
    KnownFolders f = system_known_folders();
    setenv("HOME", old_home.c_str(), 1);
    if (old_config.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
    EXPECT_EQ(f.pictures, "/home/p/Bilder");
    EXPECT_EQ(f.documents, std::nullopt);  // the home folder itself means "none"
}

}  // namespace
}  // namespace brelin
