// The PostgreSQL connector against the servers the test script starts (scripts/test-postgres.sh). Without
// them the server tests are skipped, except under CI, where they fail.

#include "core/connectors/postgres.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/ids.hpp"
#include "core/connectors/sqlite.hpp"
#include "core/connectors/tests/await_now.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::await_now;
using testing::ScopedEnv;
using testing::TempDir;

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    // getenv returns null for an unset name, and a std::string must not be built from null. Unset
    // and empty therefore look the same to the callers.
    return value ? value : "";
}

TEST(PostgresSettingsTest, PortsAndTlsWordsAreJudgedWithoutTheNetwork) {
    // An empty port means the default 5432. Spaces and a plus sign are accepted, 65536 is one more
    // than 16 bits can hold, and 12ab is refused as a whole instead of being read as 12.
    const std::pair<std::string, std::optional<std::uint16_t>> ports[] = {
        {"", 5432},           {"+5433", 5433},         {" 5434 ", 5434},
        {"-1", std::nullopt}, {"65536", std::nullopt}, {"12ab", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& [port, expected] : ports) {
        auto settings = postgres_settings({{"port", port}});
        if (expected) {
            EXPECT_EQ(settings.value().port, *expected) << port;
        } else {
            EXPECT_EQ(settings.error(), "The port must be a number.") << port;
        }
    }
    // Only the exact lowercase words count, after trimming. Anything else, even Require or
    // verify-full, falls back to Prefer without an error.
    const std::pair<std::string, PgTls> words[] = {
        {"require", PgTls::Require}, {" disable ", PgTls::Disable}, {"Require", PgTls::Prefer},
        {"", PgTls::Prefer},         {"prefer", PgTls::Prefer},     {"verify-full", PgTls::Prefer},
    };
    for (const auto& [word, tls] : words) EXPECT_EQ(postgres_settings({{"ssl", word}})->tls, tls) << word;
    // Host, user and the certificate switch are trimmed, but the password is not, since spaces may
    // belong to it.
    auto settings = postgres_settings(
        {{"host", " db "}, {"user", " ada "}, {"password", " pw "}, {"allow_invalid_certs", " true "}});
    EXPECT_EQ(settings->host, "db");
    EXPECT_EQ(settings->user, "ada");
    EXPECT_EQ(settings->password.reveal(), " pw ");
    EXPECT_TRUE(settings->allow_invalid_certs);
}

// A listener that counts the connections it is offered.
class CountingListener {
  public:
    // Port 0 lets the system pick a free port, which port() then reports.
    CountingListener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // The first accept has to be queued before the thread starts: run() returns at once when
        // the context has no work.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CountingListener() {
        // An accept is still pending here, so run() would not return without the stop. The join
        // keeps the members alive until the thread has let go of them.
        io_.stop();
        thread_.join();
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    int count() const { return count_.load(); }

  private:
    void accept() {
        // The handler queues the next accept itself, which keeps the loop going until an error
        // ends it. The accepted socket is not kept, so each connection is closed as soon as it has
        // been counted.
        acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket) {
            if (error) return;
            ++count_;
            accept();
        });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // Atomic because the listener's thread raises it while the test's thread reads it.
    std::atomic<int> count_{0};
    std::thread thread_;
};

TEST(PostgresConnectorTest, RefusalsBeforeAnyConnection) {
    CountingListener listener;
    PostgresConnector connector;
    // The settings are complete and point at the listener, so a connection attempt made before a
    // refusal would be counted.
    const ConnectorValues values{
        {"host", "127.0.0.1"}, {"port", listener.port()}, {"database", "x"}, {"user", "x"}};
    EXPECT_EQ(
        await_now(connector.call("postgres_query", values, Json{{"sql", "UPDATE t SET a = 1"}})).error(),
        "`query` only runs reads (SELECT, WITH, VALUES, TABLE). To change data or structure use `execute`.");
    // Comments before the statement are skipped and case is ignored, so a leading comment can't
    // hide an UPDATE from the keyword check.
    EXPECT_EQ(
        await_now(connector.call("postgres_query", values, Json{{"sql", "-- x\n/* y */ update t set a = 1"}}))
            .error(),
        "`query` only runs reads (SELECT, WITH, VALUES, TABLE). To change data or structure use `execute`.");
    EXPECT_EQ(await_now(connector.call("postgres_drop", values, Json::object())).error(),
              "Unknown PostgreSQL tool `postgres_drop`.");
    EXPECT_EQ(await_now(connector.call("postgres_query", values, Json{{"sql", ""}})).error(),
              "`sql` is empty.");
    // A call and a connection test both have to judge the port themselves, so each bad port goes
    // through both.
    for (std::string port : {"-1", "65536", "12ab"}) {
        ConnectorValues bad = values;
        bad["port"] = port;
        EXPECT_EQ(await_now(connector.call("postgres_schema", bad, Json::object())).error(),
                  "The port must be a number.");
        EXPECT_EQ(await_now(connector.test(bad)).error(), "The port must be a number.");
    }
    // Has to come after all the refused calls, because it vouches for every one of them.
    EXPECT_EQ(listener.count(), 0);
    // Unlike the ssl word, an unknown privacy word is an error: falling back quietly could turn
    // off a protection the user believes is on.
    EXPECT_EQ(connector.check({{"privacy", "Private"}}), "Privacy must be off, pseudonymize or private.");
    EXPECT_EQ(connector.describe_call("postgres_schema", Json::object()),
              "Read the structure of the PostgreSQL database.");
    EXPECT_EQ(connector.describe_call("postgres_query", Json{{"sql", "SELECT 1"}}),
              "Read the PostgreSQL database:\n\nSELECT 1");
    std::vector<std::string> keys;
    for (const FieldDef& field : connector.fields()) keys.push_back(field.key);
    // Compares the order too, not just the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "database", "user", "password", "ssl",
                                              "allow_invalid_certs", "privacy", "privacy_protect",
                                              "privacy_allow"}));
}

// A database of its own on the TLS server for each test, dropped at the end.
class PostgresServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a port there is no server. Under CI that is a failure, so that a broken setup
        // can't pass as a row of skipped tests; elsewhere the test is skipped. Either way SetUp
        // returns with `database` still empty.
        if (env_text("BRELIN_TEST_PG_PORT").empty()) {
            if (!env_text("CI").empty())
                FAIL() << "the test script starts a PostgreSQL server for these tests";
            GTEST_SKIP() << "no PostgreSQL test server (run the tests through scripts/test.sh)";
        }
        // Set again for each test because it is not one of the connector's settings: the TLS test
        // swaps in another CA and leaves it there.
        set_postgres_root_certificates(env_text("BRELIN_TEST_PG_CA"));
        admin = base_values("brelin");
        // The prefix makes sure the name starts with a letter, which an unquoted SQL name needs
        // when the id starts with a digit.
        database = "t_" + new_moxalt_id().substr(0, 12);
        // The name is used unquoted, where PostgreSQL folds letters to lowercase and allows no
        // dash. A piece such as 3F-a becomes 3f_a. The casts matter because isalnum and tolower
        // are undefined for negative char values.
        for (char& c : database)
            c = std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
        // Runs on the admin database, since the new one can't be connected to yet. PostgreSQL
        // refuses CREATE DATABASE inside a transaction block, so this also relies on
        // postgres_execute not opening one around the statement.
        auto created = execute(admin, "CREATE DATABASE " + database);
        ASSERT_TRUE(created) << created.error();
        values = base_values(database);
    }
    void TearDown() override {
        // googletest runs TearDown even after a skipped or failed SetUp, and then the name can be
        // empty or the database may not exist. FORCE ends sessions that are still open, which
        // would otherwise block the drop. It goes through admin because a session can't drop the
        // database it is connected to.
        if (!database.empty()) (void)execute(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    }

    ConnectorValues base_values(const std::string& db) const {
        // TLS is required by default; the tests that want another mode copy these settings and
        // change the copy.
        return {{"host", env_text("BRELIN_TEST_PG_HOST")},
                {"port", env_text("BRELIN_TEST_PG_PORT")},
                {"database", db},
                {"user", env_text("BRELIN_TEST_PG_USER")},
                {"password", env_text("BRELIN_TEST_PG_PASSWORD")},
                {"ssl", "require"}};
    }
    std::expected<Json, std::string> call(const std::string& tool, const Json& arguments) {
        return await_now(connector.call(tool, values, arguments));
    }
    // Takes the settings as a parameter so that it can also run on the admin database, before
    // `values` is filled.
    std::expected<Json, std::string> execute(const ConnectorValues& on, const std::string& sql) {
        return await_now(connector.call("postgres_execute", on, Json{{"sql", sql}}));
    }
    void run(const std::string& sql) {
        auto done = execute(values, sql);
        // A failed ASSERT only leaves this helper. The failure is recorded, but the test goes on
        // with its next line.
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
    // The value of column v of a one-row query.
    std::expected<Json, std::string> value_of(const std::string& sql, const Json& param) {
        // Json::array wraps the parameter explicitly, so one that is itself an array stays a
        // single value: [1] is sent as [[1]] and not spread out over the placeholders.
        auto result = call("postgres_query", Json{{"sql", sql}, {"params", Json::array({param})}});
        if (!result) return std::unexpected(result.error());
        return (*result)["rows"][0]["v"];
    }

    PostgresConnector connector;
    // Settings for the standing database, from which each test's own database is created and
    // dropped.
    ConnectorValues admin;
    // Settings for the test's own database, used by call(), run() and value_of(). A test may
    // change them between calls.
    ConnectorValues values;
    std::string database;
};

TEST_F(PostgresServer, TestAnswersTheWholeVersionText) {
    auto version = call("postgres_query", Json{{"sql", "SELECT version() AS v"}});
    ASSERT_TRUE(version) << version.error();
    // The expected text is built from the server's own answer, so the test is not tied to one
    // PostgreSQL version.
    const std::string expected = "Connected: " + (*version)["rows"][0]["v"].get<std::string>() + ".";
    EXPECT_EQ(await_now(connector.test(values)).value(), expected);
    EXPECT_EQ(await_now(connector.test_connection(values, "other")).value(), expected);
    EXPECT_TRUE(expected.starts_with("Connected: PostgreSQL "));
}

TEST_F(PostgresServer, SessionNamesItselfAndIsEncrypted) {
    // pg_backend_pid() picks the row of the very session that runs the query, so the server itself
    // tells how this connection was made.
    auto session =
        call("postgres_query",
             Json{{"sql",
                   "SELECT a.application_name AS app, s.ssl, s.version FROM pg_stat_activity a JOIN "
                   "pg_stat_ssl s ON s.pid = a.pid WHERE a.pid = pg_backend_pid()"}});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)["rows"][0]["app"], "MoxAlt");
    EXPECT_EQ((*session)["rows"][0]["ssl"], true);
    EXPECT_TRUE((*session)["rows"][0]["version"].get<std::string>().starts_with("TLSv1."));
}

TEST_F(PostgresServer, SchemaAsGoldenJson) {
    // The customers table is created before the view, but the schema lists customer_names first:
    // the result is sorted by name, while columns keep their declared order.
    run("CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL, email text)");
    run("CREATE TABLE order_lines (order_id integer, line integer, amount numeric(10,2), PRIMARY KEY "
        "(order_id, line))");
    run("CREATE VIEW customer_names AS SELECT name FROM customers");
    auto schema = call("postgres_schema", Json::object());
    ASSERT_TRUE(schema) << schema.error();
    auto column = [](std::string name, std::string type, bool nullable, bool pk) {
        return Json{{"name", name}, {"type", type}, {"nullable", nullable}, {"primary_key", pk}};
    };
    // serial shows up as integer, and numeric(10,2) loses its precision. Both columns of the joint
    // key are marked and not nullable, although neither was declared NOT NULL. The view's column
    // counts as nullable even though the table column behind it is not.
    const Json expected{
        {"tables",
         {{{"schema", "public"},
           {"name", "customer_names"},
           {"type", "VIEW"},
           {"columns", {column("name", "text", true, false)}}},
          {{"schema", "public"},
           {"name", "customers"},
           {"type", "TABLE"},
           {"columns",
            {column("id", "integer", false, true), column("name", "text", false, false),
             column("email", "text", true, false)}}},
          {{"schema", "public"},
           {"name", "order_lines"},
           {"type", "TABLE"},
           {"columns",
            {column("order_id", "integer", false, true), column("line", "integer", false, true),
             column("amount", "numeric", true, false)}}}}}};
    EXPECT_EQ(*schema, expected);
}

TEST_F(PostgresServer, RowsCarryOriginsOnlyUnderPrivacy) {
    run("CREATE TABLE customers (id serial PRIMARY KEY, email text)");
    run("CREATE TABLE orders (id serial PRIMARY KEY, customer integer, total numeric)");
    run("INSERT INTO customers (email) VALUES ('ada@example.org')");
    run("INSERT INTO orders (customer, total) VALUES (1, 9.5)");
    const Json query{{"sql",
                      "SELECT c.email, o.total, o.total * 2 AS doubled FROM customers c JOIN orders o ON "
                      "o.customer = c.id"}};
    // Under privacy each column is traced back to schema, table and column. doubled is computed,
    // so it has no origin and gets null, which keeps the list in step with the columns.
    values["privacy"] = "pseudonymize";
    auto masked = call("postgres_query", query);
    ASSERT_TRUE(masked) << masked.error();
    EXPECT_EQ(*masked, (Json{{"columns", {"email", "total", "doubled"}},
                             {"origins", {"public.customers.email", "public.orders.total", nullptr}},
                             {"row_count", 1},
                             {"rows", {{{"email", "ada@example.org"}, {"total", 9.5}, {"doubled", 19.0}}}},
                             {"truncated", false}}));
    values["privacy"] = "off";
    auto plain = call("postgres_query", query);
    // With privacy off the key is missing altogether, not present and empty.
    EXPECT_FALSE(plain->contains("origins"));
}

TEST_F(PostgresServer, RowLimitsAndPlaceholderCounts) {
    struct Case {
        Json limit;
        int rows;
        int returned;
        bool truncated;
    };
    // The fields are limit, rows made, rows returned and truncated. A limit of 0 is raised to 1
    // and 50000 is lowered to 10000; without a limit it is 1000. Exactly as many rows as the limit
    // (3 of 3, or 1000 of 1000) is not truncated, one more is.
    const Case cases[] = {{0, 5, 1, true}, {50000, 20000, 10000, true},  {3, 3, 3, false},
                          {3, 4, 3, true}, {nullptr, 1000, 1000, false}, {nullptr, 1001, 1000, true}};
    for (const Case& c : cases) {
        Json arguments{{"sql", "SELECT n FROM generate_series(1, $1::int) AS n"}, {"params", {c.rows}}};
        // Left out rather than sent as null, so that the default is what gets tested.
        if (!c.limit.is_null()) arguments["limit"] = c.limit;
        auto result = call("postgres_query", arguments);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["row_count"], c.returned) << arguments;
        EXPECT_EQ((*result)["truncated"], c.truncated) << arguments;
        // The series counts up from 1, so the last n equals the number of rows only if the first
        // rows were kept.
        EXPECT_EQ((*result)["rows"].back()["n"], c.returned) << arguments;
    }
    // The count is compared in both directions, too many values here and too few below, and by
    // both tools.
    EXPECT_EQ(call("postgres_query", Json{{"sql", "SELECT $1::int AS v"}, {"params", {1, 2}}}).error(),
              "The statement has 1 placeholders but 2 values were given.");
    EXPECT_EQ(call("postgres_execute", Json{{"sql", "SELECT $1::int AS v"}}).error(),
              "The statement has 1 placeholders but 0 values were given.");
    EXPECT_EQ(call("postgres_query", Json{{"sql", "SELECT * FROM missing"}}).error(),
              "relation \"missing\" does not exist");
    // PostgreSQL takes one command per prepared statement, so a second one can't ride along behind
    // a SELECT.
    EXPECT_EQ(call("postgres_query", Json{{"sql", "SELECT 1; SELECT 2"}}).error(),
              "cannot insert multiple commands into a prepared statement");
}

// A function called for its effect returns `void`, which holds no value: null, as psql shows it, not "".
TEST_F(PostgresServer, VoidValuesComeBackAsNull) {
    for (const char* tool : {"postgres_query", "postgres_execute"}) {
        // The empty string stands beside the void value to show that the two are told apart.
        auto result = call(tool, Json{{"sql", "SELECT pg_sleep(0) AS slept, '' AS empty"}});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["rows"], (Json{{{"slept", nullptr}, {"empty", ""}}})) << tool;
    }
}

TEST_F(PostgresServer, ExecuteCountsReturningRowsAndDdl) {
    EXPECT_EQ(
        call("postgres_execute", Json{{"sql", "CREATE TABLE t (id int PRIMARY KEY, name text)"}}).value(),
        (Json{{"rows_affected", 0}}));
    // The limit of 2 cuts only the rows handed back. All three are inserted, which is why
    // rows_affected is 3 while row_count is 2.
    auto returning = call("postgres_execute",
                          Json{{"sql", "INSERT INTO t VALUES (1, $1), (2, 'b'), (3, 'c') RETURNING id, name"},
                               {"params", {"a"}},
                               {"limit", 2}});
    ASSERT_TRUE(returning) << returning.error();
    EXPECT_EQ(*returning, (Json{{"columns", {"id", "name"}},
                                {"row_count", 2},
                                {"rows", {{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}}}},
                                {"rows_affected", 3},
                                {"truncated", true}}));
    // Finds ids 2 and 3, so the row that the limit kept out of the answer above really was stored.
    EXPECT_EQ(call("postgres_execute",
                   Json{{"sql", "UPDATE t SET name = upper(name) WHERE id > $1"}, {"params", {1}}})
                  .value(),
              (Json{{"rows_affected", 2}}));
    // The server's detail line is added in brackets, so the caller learns which key was taken.
    EXPECT_EQ(call("postgres_execute", Json{{"sql", "INSERT INTO t VALUES (1, 'x')"}}).error(),
              "duplicate key value violates unique constraint \"t_pkey\" (Key (id)=(1) already exists.)");
}

TEST_F(PostgresServer, AQueryCannotWriteThroughAFunction) {
    run("CREATE TABLE counter (n int)");
    // The statement that calls this function starts with SELECT and so passes the keyword check.
    // What stops the INSERT is the read-only transaction in which the server runs it.
    run("CREATE FUNCTION bump() RETURNS int LANGUAGE sql AS $$ INSERT INTO counter VALUES (1) RETURNING 1 "
        "$$");
    EXPECT_EQ(call("postgres_query", Json{{"sql", "SELECT bump() AS v"}}).error(),
              "cannot execute INSERT in a read-only transaction");
    // The error alone would not prove it, so the table is counted as well: nothing was written.
    EXPECT_EQ(call("postgres_query", Json{{"sql", "SELECT count(*)::int AS n FROM counter"}})
                  .value()["rows"][0]["n"],
              0);
}

TEST_F(PostgresServer, ParametersReadBackThroughTheServer) {
    struct Case {
        std::string sql;
        Json param;
        // A std::string means an expected error, so an expected text value has to be wrapped in
        // Json(...) to land in the other alternative.
        std::variant<Json, std::string> expected;  // the value, or the error text
    };
    // Each case has a single parameter, and the error counts from 0, so its number is the same
    // throughout.
    const std::string serial = "error serializing parameter 0: ";
    const std::string uuid = "12345678-9abc-def0-1234-56789abcdef0";
    // Most casts to text let the server show what it received. A decimal may be given as text,
    // which keeps digits that a double would lose. An offset is converted to UTC, 10:00+02:00 to
    // 08:00, and second 60 becomes 59. 3.0 passes as a whole number and 3.5 does not. Text that is
    // no valid JSON is sent as a JSON string. The smallest int8 is written as a subtraction
    // because its digits without the sign don't fit a long long.
    const Case cases[] = {
        {"SELECT ($1::numeric)::text AS v", "-0.50", Json("-0.50")},
        {"SELECT ($1::numeric)::text AS v", "-0", Json("0")},
        {"SELECT ($1::numeric)::text AS v", "1.5e3", Json("1500.000000000000")},
        {"SELECT ($1::numeric)::text AS v", "123456789012345678901234567890.000001",
         Json("123456789012345678901234567890.000001")},
        {"SELECT ($1::numeric)::text AS v", "1,5", serial + "`1,5` is not a number."},
        {"SELECT ($1::timestamptz AT TIME ZONE 'UTC')::text AS v", "2024-01-01T10:00:00+02:00",
         Json("2024-01-01 08:00:00")},
        {"SELECT ($1::timestamptz AT TIME ZONE 'UTC')::text AS v", "2024-01-01", Json("2024-01-01 00:00:00")},
        {"SELECT ($1::timestamptz AT TIME ZONE 'UTC')::text AS v", "2024-01-01T10:00:60Z",
         Json("2024-01-01 10:00:59")},
        {"SELECT $1::timestamp::text AS v", "2024-01-01 10:00:00.25", Json("2024-01-01 10:00:00.25")},
        {"SELECT $1::int2 AS v", 40000, serial + "number too large to fit in target type"},
        {"SELECT $1::int2 AS v", " 12 ", Json(12)},
        {"SELECT $1::int2 AS v", 3.0, Json(3)},
        {"SELECT $1::int2 AS v", 3.5, serial + "`3.5` is not a whole number."},
        {"SELECT $1::int8 AS v", 1e30, serial + "number too large to fit in target type"},
        {"SELECT $1::int8 AS v", -9223372036854775807ll - 1, Json(-9223372036854775807ll - 1)},
        {"SELECT $1::json AS v", "{\"a\":1}", Json{{"a", 1}}},
        {"SELECT $1::json AS v", "hello", Json("hello")},
        {"SELECT $1::jsonb AS v", "{\"a\":1}", Json{{"a", 1}}},
        {"SELECT $1::jsonb AS v", "hello", Json("hello")},
        {"SELECT $1::bool AS v", "t", Json(true)},
        {"SELECT $1::bool AS v", "1", Json(true)},
        {"SELECT $1::bool AS v", "TRUE", serial + "`TRUE` is not true or false."},
        {"SELECT $1::bool AS v", "yes", serial + "`yes` is not true or false."},
        {"SELECT $1::bool AS v", 2, serial + "`2` is not true or false."},
        {"SELECT $1::uuid::text AS v", "123456789abcdef0123456789abcdef0", Json(uuid)},
        {"SELECT $1::uuid::text AS v", "12345678-9ABC-DEF0-1234-56789ABCDEF0", Json(uuid)},
        {"SELECT $1::uuid::text AS v", "{" + uuid + "}", Json(uuid)},
        {"SELECT $1::uuid::text AS v", "urn:UUID:" + uuid, Json(uuid)},
        {"SELECT $1::date::text AS v", "2024-03-05T10:11:12Z", Json("2024-03-05")},
        {"SELECT $1::date::text AS v", "2024-03-5", serial + "`2024-03-5` is not a date (YYYY-MM-DD)."},
        {"SELECT $1::float4 AS v", "0.5", Json(0.5)},
        {"SELECT $1::time::text AS v", "10:11", Json("10:11:00")},
        {"SELECT $1::int4[] AS v", Json::array({1}),
         serial +
             "The placeholder has type _int4, which can't be filled directly. Pass it as text and cast in "
             "SQL, for example $1::text::_int4."},
        {"SELECT $1::int4range AS v", "[1,2)",
         serial +
             "The placeholder has type int4range, which can't be filled directly. Pass it as text and cast "
             "in SQL, for example $1::text::int4range."},
        {"SELECT $1::text AS v", nullptr, Json()},
    };
    for (const Case& c : cases) {
        // Each value travels to the server and back, so both the writing of parameters and the
        // reading of results are covered.
        auto got = value_of(c.sql, c.param);
        if (const Json* value = std::get_if<Json>(&c.expected)) {
            ASSERT_TRUE(got) << c.sql << " " << c.param << ": " << got.error();
            EXPECT_EQ(*got, *value) << c.sql << " " << c.param;
        } else {
            // If the value was accepted by mistake, the message shows what the server made of it.
            ASSERT_FALSE(got) << c.sql << " " << c.param << ": " << *got;
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.sql << " " << c.param;
        }
    }
}

// Runs `work` on a runtime of its own while the test goes on.
class Background {
  public:
    // The guard keeps run() from returning while nothing is queued, so work can be handed over at
    // any later time.
    Background() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Background() {
        // Work may still be pending, so the guard's release alone need not end run(); the stop
        // does. The join comes last, before the context is destroyed.
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    // Has to be the last member: the thread starts as soon as it is initialised and uses the
    // context at once.
    std::thread thread_;
};

int sleeping_backends(PostgresConnector& connector, const ConnectorValues& admin) {
    // The pattern matches pg_sleep(30). This query contains the same text, so without the pid
    // condition it would count itself. It goes through admin and its own connection, so it works
    // while the other call is still busy.
    auto result = await_now(connector.call(
        "postgres_query", admin,
        Json{{"sql",
              "SELECT count(*)::int AS n FROM pg_stat_activity WHERE query LIKE '%pg_sleep(3%' AND "
              "application_name = 'MoxAlt' AND pid <> pg_backend_pid()"}}));
    // A failed query gives -1, which neither of the waits below can mistake for 0 or 1 sleeping
    // sessions.
    return result ? (*result)["rows"][0]["n"].get<int>() : -1;
}

TEST_F(PostgresServer, ACancelledCallLeavesTheServerAtOnce) {
    Background background;
    asio::cancellation_signal cancel;
    std::promise<std::string> ended;
    // The call runs on the background thread, which leaves this one free to watch the server. The
    // bound slot is how the signal reaches the coroutine, and the handler reports an exception as
    // "cancelled".
    asio::co_spawn(background.io(),
                   connector.call("postgres_query", values, Json{{"sql", "SELECT pg_sleep(30) AS v"}}),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr failure, auto) {
                       ended.set_value(failure ? "cancelled" : "finished");
                   }));
    // Waits until the server shows the sleeping query. A cancel sent earlier might hit the
    // connection setup and would prove nothing about a running statement.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sleeping_backends(connector, admin) != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sleeping_backends(connector, admin), 1);
    const auto cancelled = std::chrono::steady_clock::now();
    // Posted and not emitted here: a cancellation signal is not thread-safe, so it has to fire on
    // the thread that runs the coroutine.
    asio::post(background.io(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    // Blocks until the call has ended on the client's side. The loop after it checks the server's
    // side, which the client's end alone does not prove.
    EXPECT_EQ(ended.get_future().get(), "cancelled");
    while (sleeping_backends(connector, admin) != 0 &&
           std::chrono::steady_clock::now() - cancelled < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sleeping_backends(connector, admin), 0);
    // The query would sleep for 30 seconds, so a session gone within 3 was ended by the cancel and
    // did not just finish.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
}

TEST_F(PostgresServer, ASqliteCallAnswersWhileEightPostgresCallsSleep) {
    TempDir dir;
    SqliteConnector sqlite;
    // One context run by one thread: a call that blocked instead of suspending would hold up all
    // the others.
    asio::io_context io;
    // A plain int is enough, because every handler and the coroutine below run on the one thread
    // in io.run().
    int pg_done = 0;
    for (int i = 0; i < 8; ++i)
        asio::co_spawn(io, connector.call("postgres_query", values, Json{{"sql", "SELECT pg_sleep(2) AS v"}}),
                       [&pg_done](std::exception_ptr, auto) { ++pg_done; });
    std::optional<std::chrono::steady_clock::duration> sqlite_after;
    const auto start = std::chrono::steady_clock::now();
    // `create` is set because the file does not exist yet in the new directory.
    const ConnectorValues file{{"paths", (dir.path() / "a.db").string()}, {"create", "true"}};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Gives the eight PostgreSQL calls 300 ms to get under way; each sleeps for 2 seconds,
            // so they should all be waiting when SQLite is asked.
            asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            co_await wait.async_wait(asio::use_awaitable);
            // Named: g++ 12 destroys a temporary inside a co_await expression twice.
            std::string tool = "sqlite_execute";
            Json arguments{{"sql", "CREATE TABLE t (a)"}};
            auto answered = co_await sqlite.call(std::move(tool), file, std::move(arguments));
            EXPECT_TRUE(answered);
            sqlite_after = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(pg_done, 0);
        },
        asio::detached);
    // Nothing has run up to here, co_spawn only queued the calls. run() returns once the last of
    // them is done.
    io.run();  // one thread for all nine calls
    EXPECT_EQ(pg_done, 8);
    // Answered while every PostgreSQL query still slept (`pg_done` was 0 then): not queued behind them, on a
    // machine of any speed.
    ASSERT_TRUE(sqlite_after);
}

// TLS: the test CA's server is taken under require; a root set that did not sign it is refused under prefer
// and require, and taken with allow_invalid_certs; the server without TLS is spoken to unencrypted under
// prefer only.
TEST_F(PostgresServer, TlsChecksTheCertificateAndOnlyADecliningServerGoesUnencrypted) {
    // Asks the server about its own session instead of trusting the settings. The error is kept
    // apart from false, so a refused connection can't pass for an unencrypted one.
    auto encrypted = [this](const ConnectorValues& with) -> std::expected<bool, std::string> {
        auto result = await_now(
            connector.call("postgres_query", with,
                           Json{{"sql", "SELECT ssl AS v FROM pg_stat_ssl WHERE pid = pg_backend_pid()"}}));
        if (!result) return std::unexpected(result.error());
        return (*result)["rows"][0]["v"].get<bool>();
    };
    ConnectorValues tls = admin;
    // Require with a capital is read as prefer, and still ends up encrypted because this server
    // offers TLS.
    for (std::string mode : {"require", "prefer", "Require"}) {
        tls["ssl"] = mode;
        EXPECT_EQ(encrypted(tls), true) << mode;
    }
    tls["ssl"] = "disable";
    EXPECT_EQ(encrypted(tls), false);
    ConnectorValues by_name = admin;
    by_name["host"] = "localhost";
    EXPECT_EQ(encrypted(by_name), true);

    // From here on the root set does not fit the server's certificate. The next SetUp puts the
    // right one back.
    set_postgres_root_certificates(env_text("BRELIN_TEST_PG_OTHER_CA"));
    // prefer has to fail here as well. If it fell back to plain text after a bad certificate,
    // encrypted() would return false instead of an error.
    for (std::string mode : {"require", "prefer"}) {
        tls["ssl"] = mode;
        // Set explicitly, since the round before left it at "true".
        tls["allow_invalid_certs"] = "false";
        auto refused = encrypted(tls);
        ASSERT_FALSE(refused) << mode;
        EXPECT_TRUE(refused.error().starts_with("error connecting to server: ")) << refused.error();
        EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
        tls["allow_invalid_certs"] = "true";
        EXPECT_EQ(encrypted(tls), true) << mode;
    }

    ConnectorValues plain = admin;
    plain["port"] = env_text("BRELIN_TEST_PG_PLAIN_PORT");
    // This server declines TLS itself, and that is the one case in which prefer goes on without
    // encryption.
    plain["ssl"] = "prefer";
    EXPECT_EQ(encrypted(plain), false);
    // Same server, but now the missing TLS has to be an error instead of a silent fallback.
    plain["ssl"] = "require";
    auto refused = encrypted(plain);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("SSL"), std::string::npos) << refused.error();
}

TEST_F(PostgresServer, NoPgVariablesOrHomeFilesChangeAConnection) {
    TempDir home;
    std::filesystem::create_directories(home.path() / ".postgresql");
    // libpq looks for its root certificates at this place in the home directory by default. A CA
    // that did not sign the server's certificate makes the check fail if the file is ever picked
    // up.
    std::filesystem::copy_file(env_text("BRELIN_TEST_PG_OTHER_CA"), home.path() / ".postgresql" / "root.crt");
    ScopedEnv env;
    env.set("HOME", home.path().string());
    // Each variable is one that libpq reads by itself, and each would do visible harm: a host
    // address reserved for documentation, TLS switched off, the wrong CA, a wrong password and a
    // changed session default.
    env.set("PGHOSTADDR", "192.0.2.1");
    env.set("PGSSLMODE", "disable");
    env.set("PGSSLROOTCERT", env_text("BRELIN_TEST_PG_OTHER_CA"));
    env.set("PGPASSWORD", "wrong");
    env.set("PGOPTIONS", "-c default_transaction_read_only=off");
    ConnectorValues with = admin;
    with["ssl"] = "require";
    auto verified = await_now(
        connector.call("postgres_query", with,
                       Json{{"sql", "SELECT ssl AS v FROM pg_stat_ssl WHERE pid = pg_backend_pid()"}}));
    ASSERT_TRUE(verified) << verified.error();
    // True only if TLS was used in spite of PGSSLMODE, and a result at all means that the right
    // host, CA and password were used.
    EXPECT_EQ(verified->at("rows")[0]["v"], true);
    // With the check switched off the connection takes another route through the TLS settings, so
    // it is tried under the same variables.
    with["allow_invalid_certs"] = "true";
    EXPECT_TRUE(await_now(connector.test(with)));
    ConnectorValues wrong = admin;
    wrong["password"] = "spaced pw";  // the stored password has spaces around it, kept as they are
    auto refused = await_now(connector.test(wrong));
    ASSERT_FALSE(refused);
    // Shows that the server really does check passwords, so the successes above are not owed to a
    // server that lets everyone in.
    EXPECT_NE(refused.error().find("password authentication failed"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace brelin
