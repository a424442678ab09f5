/*
 * Runs the SQLite tools on real files in a temporary directory, from the path setting through
 * query, execute and schema calls up to the connector object. The SqliteWork fixture fills shop.db
 * through exec, whose connection is closed before a tool opens the file, and its tests mostly call
 * run_sqlite_tool through run or error_of. SqliteConnectorTest reuses that file but goes through
 * SqliteConnector, passing settings as ConnectorValues and waiting with await_now. GoogleTest
 * builds a new fixture for each test, so inserts in one do not change the row counts another
 * expects.
 */
#include "core/connectors/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/connectors/tests/await_now.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::await_now;
using testing::ScopedEnv;
using testing::TempDir;

// Runs SQL on a file the way another program would.
void exec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message pointer stays null on success. The text is copied because sqlite3_free releases
    // the original.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    // Checked last, because ASSERT leaves the function at once and would skip freeing the message
    // and closing the database.
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

class SqliteWork : public ::testing::Test {
  protected:
    SqliteWork() {
        file = dir.path() / "shop.db";
        // Later tests depend on these details: Bob's null email, the table name with a quote in
        // it, a view created before the last table, and the foreign key in orders. Two customers
        // with ids 1 and 2 make 3 the next id.
        exec(file,
             "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT);"
             "INSERT INTO customers (name, email) VALUES ('Ada', 'ada@example.org'), ('Bob', NULL);"
             "CREATE TABLE \"odd\"\"name\" (x REAL);"
             "CREATE VIEW named AS SELECT name FROM customers;"
             "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id));");
        // The first entry is the default when a call names no database. Other.DB is listed but not
        // created; its capitals serve the tests of name matching.
        databases.files = {file, dir.path() / "Other.DB"};
    }
    std::expected<Json, std::string> run(std::string_view tool, const Json& arguments, bool origins = false) {
        return run_sqlite_tool(databases, tool, arguments, origins);
    }
    std::string error_of(std::string_view tool, const Json& arguments) {
        auto result = run(tool, arguments);
        // Not fatal, since this function returns a value. If the call succeeds its result is
        // printed, and the empty string returned then fails the caller's comparison as well.
        EXPECT_FALSE(result) << result.value_or(Json());
        return result ? std::string() : result.error();
    }

    TempDir dir;
    std::filesystem::path file;
    SqliteDatabases databases;
};

TEST(SqlitePaths, EntriesAreTrimmedSkippedAndExpandedFromHome) {
    // A fixed home directory keeps the expected paths the same on every machine.
    const std::filesystem::path home = "/home/ada";
    auto listed =
        configured_db_paths({{"paths", " ~/a.db ;; /data/b.db ; c.db;  ~ ;"}, {"create", "true"}}, home);
    ASSERT_TRUE(listed);
    // Blank entries between semicolons are skipped. The relative c.db is placed under home, and a
    // lone "~" becomes home itself.
    EXPECT_EQ(listed->files, (std::vector<std::filesystem::path>{"/home/ada/a.db", "/data/b.db",
                                                                 "/home/ada/c.db", "/home/ada"}));
    EXPECT_TRUE(listed->create);
    // A backslash after the tilde is accepted as a separator too.
    EXPECT_EQ(expand_home_in("~\\x.db", home), "/home/ada/x.db");
    // Only the exact lower-case "true" switches creation on.
    EXPECT_FALSE(configured_db_paths({{"paths", "a.db"}, {"create", "TRUE"}}, home)->create);
    for (const ConnectorValues& values : {ConnectorValues{}, ConnectorValues{{"paths", " ; ; "}}})
        EXPECT_EQ(configured_db_paths(values, home).error(), "No database files are configured.");
}

TEST_F(SqliteWork, TheDatabaseArgumentChoosesAFile) {
    struct Case {
        Json arguments;
        std::filesystem::path chosen;
    };
    // A name matches without regard to case or outer spaces, and a full path works as well. A
    // missing, empty or non-string argument picks the first file instead of failing.
    const Case cases[] = {
        {Json::object(), file},
        {Json{{"database", "SHOP.db"}}, file},
        {Json{{"database", " other.db "}}, dir.path() / "Other.DB"},
        {Json{{"database", (dir.path() / "other.db").string()}}, dir.path() / "Other.DB"},
        {Json{{"database", ""}}, file},
        {Json{{"database", 3}}, file},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_database_file(databases, c.arguments).value(), c.chosen) << c.arguments;
    // The message quotes the trimmed name and lists the configured files by file name, in their
    // order.
    EXPECT_EQ(choose_database_file(databases, Json{{"database", " nope.db "}}).error(),
              "`nope.db` is not one of the configured databases: shop.db, Other.DB.");
}

TEST_F(SqliteWork, QueryAnswersTheResultShapeWithOriginsWhenAsked) {
    // The space and semicolon at the end are stripped before the statement runs.
    auto result =
        run("sqlite_query",
            Json{{"sql", "SELECT name, email, length(name) AS n FROM customers WHERE id >= ? ORDER BY id ;"},
                 {"params", {1}}},
            true);
    ASSERT_TRUE(result) << result.error();
    // A computed column such as length(name) has no source column, so its origin is null while its
    // place in the list is kept.
    EXPECT_EQ(*result, (Json{{"columns", {"name", "email", "n"}},
                             {"origins", {"customers.name", "customers.email", nullptr}},
                             {"row_count", 2},
                             {"rows",
                              {{{"name", "Ada"}, {"email", "ada@example.org"}, {"n", 3}},
                               {{"name", "Bob"}, {"email", nullptr}, {"n", 3}}}},
                             {"truncated", false}}));
    // There are two customers and the limit is 1, so a second row arrives and sets the truncated
    // flag.
    auto plain = run("sqlite_query", Json{{"sql", "SELECT name FROM customers"}, {"limit", 1}});
    EXPECT_FALSE(plain->contains("origins"));
    EXPECT_EQ((*plain)["truncated"], true);
}

TEST_F(SqliteWork, CellsAndParametersConvert) {
    // Cells first: a blob comes back as base64, infinity as null because JSON has no such number,
    // and an invalid UTF-8 byte as U+FFFD. Then parameters: booleans bind as 1 and 0, and an
    // object binds as its JSON text.
    auto result = run(
        "sqlite_query",
        Json{{"sql",
              "SELECT x'010203' AS b, 1e999 AS inf, CAST(x'61ff62' AS TEXT) AS bad, ? AS t, "
              "? AS f, ? AS big, ? AS obj, ? AS n, typeof(?) AS big_type"},
             {"params", {true, false, 9223372036854775808ull, {{"a", 1}}, nullptr, 9223372036854775808ull}}});
    ASSERT_TRUE(result) << result.error();
    const Json& row = (*result)["rows"][0];
    EXPECT_EQ(row["b"], "AQID");
    EXPECT_EQ(row["inf"], nullptr);
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(row["bad"],
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(row["t"], 1);
    EXPECT_EQ(row["f"], 0);
    // 9223372036854775808 is one more than the largest signed 64-bit integer, so it is bound as a
    // real number, as typeof confirms below.
    EXPECT_EQ(row["big"], 9223372036854775808.0);
    EXPECT_EQ(row["obj"], "{\"a\":1}");
    EXPECT_EQ(row["n"], nullptr);
    EXPECT_EQ(row["big_type"], "real");
    // A missing parameter is an error here; it is not bound as null without notice.
    EXPECT_EQ(error_of("sqlite_query", Json{{"sql", "SELECT ?, ?"}, {"params", {1}}}),
              "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST_F(SqliteWork, QueryRefusals) {
    EXPECT_EQ(error_of("sqlite_query", Json{{"sql", "SELECT 1; SELECT 2"}}), "Multiple statements provided");
    // A comment after the semicolon is not a second statement.
    EXPECT_TRUE(run("sqlite_query", Json{{"sql", "SELECT 1; -- done"}}));
    // WITH gets past the keyword check, so a second check has to catch the DELETE behind it. Its
    // text has no keyword list, which tells the two refusals apart.
    EXPECT_EQ(error_of("sqlite_query", Json{{"sql", "WITH x AS (SELECT 1) DELETE FROM customers"}}),
              "`query` only runs reads. To change data or structure use `execute`.");
    EXPECT_EQ(
        error_of("sqlite_query", Json{{"sql", "DELETE FROM customers"}}),
        "`query` only runs reads (SELECT, WITH, VALUES, EXPLAIN, PRAGMA). To change data or structure use "
        "`execute`.");
    // Still two rows: neither of the refused deletes ran.
    EXPECT_EQ(
        run("sqlite_query", Json{{"sql", "SELECT count(*) AS n FROM customers"}}).value()["rows"][0]["n"], 2);
    EXPECT_EQ(error_of("sqlite_nope", Json::object()), "Unknown SQLite tool `sqlite_nope`.");
}

TEST_F(SqliteWork, MissingFilesAreCreatedOnlyByAnExecuteThatMayCreate) {
    const std::filesystem::path fresh = dir.path() / "new" / "deeper" / "fresh.db";
    // Creation is allowed from the start, to show that query, schema and the connection test
    // refuse a missing file even then.
    SqliteDatabases missing{{fresh}, true};
    const std::string absent = "The database file " + fresh.string() + " does not exist.";
    EXPECT_EQ(run_sqlite_tool(missing, "sqlite_query", Json{{"sql", "SELECT 1"}}, false).error(), absent);
    EXPECT_EQ(run_sqlite_tool(missing, "sqlite_schema", Json::object(), false).error(), absent);
    EXPECT_EQ(sqlite_test_database(missing).error(), absent);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // With creation off, execute gets the same refusal as the reads.
    missing.create = false;
    EXPECT_EQ(run_sqlite_tool(missing, "sqlite_execute", Json{{"sql", "CREATE TABLE t (a)"}}, false).error(),
              absent);
    missing.create = true;
    auto made = run_sqlite_tool(missing, "sqlite_execute", Json{{"sql", "CREATE TABLE t (a)"}}, false);
    ASSERT_TRUE(made) << made.error();
    // Creating a table inserts nothing, so both numbers are 0. The two missing parent directories
    // were made along with the file.
    EXPECT_EQ(*made, (Json{{"last_insert_rowid", 0}, {"rows_affected", 0}}));
    EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(SqliteWork, ExecuteWithAndWithoutReturning) {
    auto insert =
        run("sqlite_execute", Json{{"sql", "INSERT INTO customers (name) VALUES (?)"}, {"params", {"Cy"}}});
    ASSERT_TRUE(insert) << insert.error();
    // Ada and Bob hold ids 1 and 2, so the new row gets 3.
    EXPECT_EQ(*insert, (Json{{"last_insert_rowid", 3}, {"rows_affected", 1}}));
    // The limit cuts the rows handed back, not the work done: three rows go in, two are returned.
    auto returning =
        run("sqlite_execute", Json{{"sql",
                                    "INSERT INTO customers (id, name) VALUES (-5, 'D'), (10, 'E'), "
                                    "(11, 'F') RETURNING id, name"},
                                   {"limit", 2}});
    ASSERT_TRUE(returning) << returning.error();
    EXPECT_EQ((*returning)["columns"], (Json{"id", "name"}));
    EXPECT_EQ((*returning)["row_count"], 2);
    EXPECT_EQ((*returning)["rows"][0], (Json{{"id", -5}, {"name", "D"}}));
    EXPECT_EQ((*returning)["truncated"], true);
    EXPECT_EQ((*returning)["rows_affected"], 3);
    // Two rows from the fixture, one from the first insert and three from the second make 6, so
    // the row cut from the answer was stored too.
    EXPECT_EQ(
        run("sqlite_query", Json{{"sql", "SELECT count(*) AS n FROM customers"}}).value()["rows"][0]["n"], 6);
    // Foreign keys are on.
    EXPECT_EQ(error_of("sqlite_execute", Json{{"sql", "INSERT INTO orders (customer) VALUES (999)"}}),
              "FOREIGN KEY constraint failed");
}

TEST_F(SqliteWork, OtherFilesAreOutOfReach) {
    const std::filesystem::path other = dir.path() / "library.sqlite";
    exec(other, "CREATE TABLE secret (x); INSERT INTO secret VALUES ('s');");
    const std::filesystem::path copy = dir.path() / "copy.db";
    const std::string refused =
        "Only the chosen database file can be used: ATTACH, DETACH and VACUUM INTO are not allowed.";
    const std::string attach = "ATTACH '" + other.string() + "' AS lib";
    // Both tools are tried, because both must refuse; only the wording may differ.
    for (std::string_view tool : {"sqlite_query", "sqlite_execute"}) {
        for (const std::string& sql :
             {attach, std::string("DETACH main"), "VACUUM INTO '" + copy.string() + "'"}) {
            auto result = run(tool, Json{{"sql", sql}});
            ASSERT_FALSE(result) << tool << " " << sql;
            // The query's read check answers first where the statement is no read.
            if (tool == "sqlite_execute") {
                EXPECT_EQ(result.error(), refused) << sql;
            }
        }
    }
    // VACUUM INTO writes a full copy of the database, so the refusal must come before the file
    // appears.
    EXPECT_FALSE(std::filesystem::exists(copy));
    const std::filesystem::path fresh = dir.path() / "fresh.db";
    // ATTACH may also name a file that does not exist yet, so the test checks that none was left
    // behind.
    EXPECT_EQ(error_of("sqlite_execute", Json{{"sql", "ATTACH '" + fresh.string() + "' AS f"}}), refused);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // SQLite attaches a temporary database of its own during a plain VACUUM, so the ban on ATTACH
    // must not catch that one.
    EXPECT_TRUE(run("sqlite_execute", Json{{"sql", "VACUUM"}})) << "plain VACUUM still runs";
    // This is a SELECT and passes the keyword check, so the refusal comes from a later stage.
    auto extension = run("sqlite_query", Json{{"sql", "SELECT load_extension('/nonexistent/x')"}});
    ASSERT_FALSE(extension);
    EXPECT_EQ(extension.error(), "not authorized");
}

TEST_F(SqliteWork, SchemaListsTablesBeforeViewsWithQuotedNames) {
    auto schema = run("sqlite_schema", Json{{"database", "shop.db"}});
    ASSERT_TRUE(schema) << schema.error();
    // The view "named" was created before orders but comes after it, since tables are listed
    // first.
    const Json& tables = (*schema)["tables"];
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables[0]["name"], "customers");
    // The id column reports nullable because its declaration has no NOT NULL, although it is the
    // primary key.
    EXPECT_EQ(tables[0],
              (Json{{"schema", nullptr},
                    {"name", "customers"},
                    {"type", "TABLE"},
                    {"columns",
                     {{{"name", "id"}, {"type", "INTEGER"}, {"nullable", true}, {"primary_key", true}},
                      {{"name", "name"}, {"type", "TEXT"}, {"nullable", false}, {"primary_key", false}},
                      {{"name", "email"}, {"type", "TEXT"}, {"nullable", true}, {"primary_key", false}}}}}));
    // The doubled quote in the CREATE statement stands for one quote character. Reading this
    // table's columns works only if the name is quoted again in the same way.
    EXPECT_EQ(tables[1]["name"], "odd\"name");
    EXPECT_EQ(tables[1]["columns"][0]["name"], "x");
    EXPECT_EQ(tables[2]["name"], "orders");
    // The view's column takes its type from customers.name but not the NOT NULL, so it is nullable
    // here.
    EXPECT_EQ(tables[3],
              (Json{{"schema", nullptr},
                    {"name", "named"},
                    {"type", "VIEW"},
                    {"columns",
                     {{{"name", "name"}, {"type", "TEXT"}, {"nullable", true}, {"primary_key", false}}}}}));
}

TEST_F(SqliteWork, TestOpensTheFirstFileAndCountsItsTables) {
    // The three are customers, odd"name and orders; the view is not counted.
    EXPECT_EQ(sqlite_test_database(databases).value(), "Opened " + file.string() + " (3 tables).");
}

// The connector object.

class SqliteConnectorTest : public SqliteWork {
  protected:
    // Built without a runtime; the test of the blocking pool makes its own connector with one.
    SqliteConnector connector;
};

TEST_F(SqliteConnectorTest, CallRunsTheToolWithOriginsUnderPrivacy) {
    // The caller does not ask for origins: the connector turns them on because the privacy setting
    // is active. The second call has no such setting and gets none.
    const ConnectorValues values{{"paths", file.string()}, {"privacy", "pseudonymize"}};
    auto result = await_now(connector.call("sqlite_query", values,
                                           Json{{"sql", "SELECT email, 1 AS one FROM customers LIMIT 1"}}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["origins"], (Json{"customers.email", nullptr}));
    auto off = await_now(connector.call("sqlite_query", {{"paths", file.string()}},
                                        Json{{"sql", "SELECT email FROM customers"}}));
    EXPECT_FALSE(off->contains("origins"));
    // A blank path setting comes back as an ordinary error of the call.
    EXPECT_EQ(await_now(connector.call("sqlite_query", {{"paths", " "}}, Json{{"sql", "SELECT 1"}})).error(),
              "No database files are configured.");
}

// Parameters, not lambda captures: the coroutine outlives the expression that starts it.
asio::awaitable<void> answer_call(const SqliteConnector& connector, ConnectorValues values, Json arguments,
                                  std::promise<std::expected<Json, std::string>>& answered) {
    // Setting the promise wakes the thread that waits on its future. The connector and the promise
    // are references, so both must outlive the coroutine, whereas values and arguments belong to
    // it.
    answered.set_value(co_await connector.call("sqlite_query", std::move(values), std::move(arguments)));
}

// With a runtime the file work goes to its blocking pool and the call answers on the runtime.
TEST_F(SqliteWork, AConnectorGivenARuntimeRunsItsFileWorkOnThePool) {
    auto runtime = Runtime::start();
    // The connector keeps working with the runtime's raw pointer, so the runtime is declared first
    // and destroyed after it.
    const SqliteConnector connector(runtime.get());
    const ConnectorValues values{{"paths", file.string()}};
    const Json arguments{{"sql", "SELECT count(*) AS n FROM customers"}};
    std::promise<std::expected<Json, std::string>> answered;
    runtime->spawn(answer_call(connector, values, arguments, answered));
    // Blocks the test thread until answer_call has set the promise, so the coroutine has to make
    // progress on a thread of the runtime.
    auto result = answered.get_future().get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["rows"][0]["n"], 2);
}

TEST_F(SqliteConnectorTest, TestAndTestConnectionAreTheSame) {
    const ConnectorValues values{{"paths", file.string()}};
    const std::string opened = "Opened " + file.string() + " (3 tables).";
    EXPECT_EQ(await_now(connector.test(values)).value(), opened);
    // The second argument makes no difference to the answer.
    EXPECT_EQ(await_now(connector.test_connection(values, "anything")).value(), opened);
}

TEST_F(SqliteConnectorTest, CheckRefusesAnUnknownPrivacyWord) {
    // The word is compared with its case but after trimming, so "Private" fails and " private "
    // passes. No value at all is fine; nullopt means there is nothing to complain about.
    EXPECT_EQ(connector.check({{"privacy", "Private"}}), "Privacy must be off, pseudonymize or private.");
    EXPECT_EQ(connector.check({{"privacy", " private "}}), std::nullopt);
    EXPECT_EQ(connector.check({}), std::nullopt);
}

TEST_F(SqliteConnectorTest, OlderPathKeysFoldIntoPaths) {
    struct Case {
        ConnectorValues given;
        ConnectorValues folded;
    };
    // The older path comes first, then the entries of more_paths, joined with "; " and without
    // blanks. A paths value with text in it wins, and the older keys are dropped. A blank one
    // gives way to older keys but stays as it is when there are none, and older keys without
    // entries create no paths.
    const Case cases[] = {
        {{{"path", "a.db"}, {"more_paths", "b.db;; c.db"}}, {{"paths", "a.db; b.db; c.db"}}},
        {{{"paths", "   "}, {"path", " a.db "}}, {{"paths", "a.db"}}},
        {{{"paths", "   "}}, {{"paths", "   "}}},
        {{{"paths", "x.db"}, {"path", "a.db"}, {"create", "true"}}, {{"paths", "x.db"}, {"create", "true"}}},
        {{{"more_paths", " ; "}}, {}},
    };
    for (const Case& c : cases) {
        ConnectorValues values = c.given;
        // The map is changed in place, which is why the case is copied first.
        connector.on_values(values);
        EXPECT_EQ(values, c.folded);
    }
}

TEST_F(SqliteConnectorTest, DescribeCallNamesTheDatabase) {
    // The name comes straight from the database argument, which need not be a configured file. An
    // empty one leaves the parentheses out.
    EXPECT_EQ(connector.describe_call("sqlite_schema", Json{{"database", "x.db"}}),
              "Read the structure of the SQLite (x.db) database.");
    EXPECT_EQ(connector.describe_call("sqlite_execute", Json{{"sql", "DELETE FROM t"}, {"database", ""}}),
              "Change the SQLite database:\n\nDELETE FROM t");
}

TEST_F(SqliteConnectorTest, WhichCallsSkipApproval) {
    ScopedEnv env;
    // Makes the databases folder under the temporary directory the one whose files can skip
    // approval.
    env.set("MOXALT_HOME", dir.path().string());
    const std::filesystem::path databases_dir = dir.path() / "databases";
    std::filesystem::create_directories(databases_dir / "attached");
    const std::filesystem::path attached = databases_dir / "attached" / "sheets.db";
    const std::filesystem::path kept = databases_dir / "kept.db";
    exec(attached, "CREATE TABLE t (a)");
    exec(kept, "CREATE TABLE t (a)");
    // The link lies inside the folder but leads to shop.db outside it, so its own location must
    // not be enough to skip approval.
    std::filesystem::create_symlink(file, databases_dir / "link.db");
    // All five paths are configured, so each case below can select its file by name alone.
    const ConnectorValues values{{"paths", fmt::format("{}; {}; {}; {}; {}", attached.string(), kept.string(),
                                                       file.string(), (databases_dir / "missing.db").string(),
                                                       (databases_dir / "link.db").string())}};
    struct Case {
        std::string database;
        ToolAccess access;
        bool skips;
    };
    // Files under "attached" skip approval for reads and changes, and a file directly in the
    // folder only for reads. Files outside it, missing files, links and names that are not
    // configured need approval in the cases shown.
    const Case cases[] = {
        {"sheets.db", ToolAccess::Read, true},   {"sheets.db", ToolAccess::Change, true},
        {"kept.db", ToolAccess::Read, true},     {"kept.db", ToolAccess::Change, false},
        {"shop.db", ToolAccess::Read, false},    {"shop.db", ToolAccess::Change, false},
        {"missing.db", ToolAccess::Read, false}, {"link.db", ToolAccess::Read, false},
        {"unknown.db", ToolAccess::Read, false},
    };
    // The tool name stays the same even for changes, so the access argument alone decides between
    // the two.
    for (const Case& c : cases)
        EXPECT_EQ(connector.skips_approval(values, "sqlite_query", c.access, Json{{"database", c.database}}),
                  c.skips)
            << c.database;
    // Without a configured file there is nothing to judge, and the answer is to ask.
    EXPECT_FALSE(connector.skips_approval({}, "sqlite_query", ToolAccess::Read, Json::object()));
}

TEST_F(SqliteConnectorTest, FieldsAndTools) {
    std::vector<std::string> keys;
    for (const FieldDef& field : connector.fields()) keys.push_back(field.key);
    // The last three keys are the ones sql_privacy_fields supplies, after the connector's own two.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"paths", "create", "privacy", "privacy_protect", "privacy_allow"}));
    const std::vector<ConnectorTool> tools = connector.tools();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "sqlite_schema");
    // The database property is passed in as the extra one, so even the schema tool has it. It is
    // not required, because the first file is the default.
    EXPECT_EQ(tools[0].schema, (Json{{"type", "object"},
                                     {"properties",
                                      {{"database",
                                        {{"type", "string"},
                                         {"description",
                                          "Which configured database file, by file name. "
                                          "Default: the first one."}}}}}}));
    EXPECT_EQ(tools[2].name, "sqlite_execute");
    EXPECT_EQ(tools[2].access, ToolAccess::Change);
}

}  // namespace
}  // namespace brelin
