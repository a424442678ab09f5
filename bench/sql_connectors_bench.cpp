// The SQL connectors' hot paths: a 10,000 × 10 SQLite query (target under 60 ms), a result stopped by the
// 8 MB cap (under 100 ms, peak memory under 3× the cap), PostgreSQL parameter conversion (each over 1
// million a second), and, when the test script's PostgreSQL server is there, 10,000 rows over loopback
// (under 300 ms) and, with BRELIN_BENCH_PG_BIG=1, a million-row INSERT … RETURNING (peak memory under 64 MB).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <asio.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "core/connectors/postgres.hpp"
#include "core/connectors/postgres_values.hpp"
#include "core/connectors/sqlite.hpp"

namespace brelin {
namespace {

// The SQLite benchmarks query one generated database file through run_sqlite_tool, while the
// PostgreSQL ones take their server from the environment with bench_server, run each statement
// through pg_call and are skipped without a server. The two conversion benchmarks need neither.
// Memory figures come from ru_maxrss, which Linux gives in KiB and which is the highest value
// since the process started: it never falls, so work done earlier in the same process counts too.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A database file in the temporary folder, made once per process.
const std::filesystem::path& bench_database() {
    // The initialiser of a function-local static runs once, on the first call. Later calls return
    // the same path, so both SQLite benchmarks share one file and its creation is not repeated.
    static const std::filesystem::path file = [] {
        const auto path =
            std::filesystem::temp_directory_path() / ("brelin-sql-bench-" + new_moxalt_id() + ".db");
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The recursive queries count from 1 up to and including their limit. Row 3 of wide is 3,
        // 'name 3', 1.5, 'city', 3, 'x', 1.0, 'note', 3, 'tail'. In SQLite's printf the precision
        // of %c repeats the character, so each of the 200 rows of big holds 100,000 letters, 20 MB
        // in all and well above the 8 MB cap.
        sqlite3_exec(
            db,
            "CREATE TABLE wide (c1 INTEGER, c2 TEXT, c3 REAL, c4 TEXT, c5 INTEGER, c6 TEXT, c7 REAL, c8 "
            "TEXT, c9 INTEGER, c10 TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
            "INSERT INTO wide SELECT i, 'name ' || i, i * 0.5, 'city', i % 7, 'x', i / 3.0, 'note', i, "
            "'tail' FROM n;"
            "CREATE TABLE big (v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO big SELECT printf('%.*c', 100000, 'x') FROM n;",
            nullptr, nullptr, nullptr);
        sqlite3_close(db);
        std::atexit([] { std::filesystem::remove(bench_database()); });
        return path;
    }();
    return file;
}

void BM_SqliteQuery10000x10(benchmark::State& state) {
    const SqliteDatabases databases{{bench_database()}, false};
    // The limit equals the number of rows in wide, so a full result has a row_count of exactly
    // 10,000.
    const Json arguments{{"sql", "SELECT * FROM wide"}, {"limit", 10000}};
    for (auto _ : state) {
        auto result = run_sqlite_tool(databases, "sqlite_query", arguments, false);
        if (!result || (*result)["row_count"] != 10000) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SqliteQuery10000x10)->Unit(benchmark::kMillisecond);

void BM_SqliteResultStoppedByTheByteCap(benchmark::State& state) {
    const SqliteDatabases databases{{bench_database()}, false};
    // The limit is far above the 200 rows of big, so it cannot be what cuts the result short;
    // truncated must come from the byte cap.
    const Json arguments{{"sql", "SELECT v FROM big"}, {"limit", 10000}};
    for (auto _ : state) {
        auto result = run_sqlite_tool(databases, "sqlite_query", arguments, false);
        if (!result || (*result)["truncated"] != true) state.SkipWithError("the cap did not stop the result");
        benchmark::DoNotOptimize(result);
    }
    // This is the peak of the whole process, not of this query alone. Run the benchmark on its own
    // with a filter to judge the memory target.
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SqliteResultStoppedByTheByteCap)->Unit(benchmark::kMillisecond);

void BM_PostgresNumeric(benchmark::State& state) {
    // PostgreSQL stores numeric values in groups of four decimal digits. This text has a sign, an
    // integer part that needs two groups (1 and 2345) and trailing zeros, so it takes more than
    // the simplest path.
    for (auto _ : state) benchmark::DoNotOptimize(postgres_numeric("-12345.678900"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostgresNumeric);

void BM_ArgToSql(benchmark::State& state) {
    const Json values[] = {42, "2024-01-01T10:00:00+02:00", "hello", 3.5};
    // Each type belongs to the value at the same index, so both arrays must keep the same order
    // and length. The 4 in the loop and in the item count must follow them.
    const PgType types[] = {{23, {}, {}}, {1184, {}, {}}, {25, {}, {}}, {701, {}, {}}};
    for (auto _ : state)
        for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(arg_to_sql(values[i], types[i]));
    // Four conversions per iteration, so the rate shown is for single conversions and can be held
    // against the target of one million a second.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ArgToSql);

// The port alone decides whether there is a server: unset or empty gives nullopt. Other missing
// settings become empty strings and show up only when a call fails.
std::optional<ConnectorValues> bench_server() {
    const char* port = std::getenv("BRELIN_TEST_PG_PORT");
    if (port == nullptr || *port == '\0') return std::nullopt;
    // Set before the values are returned, and so before any call can connect with ssl set to
    // require.
    if (const char* ca = std::getenv("BRELIN_TEST_PG_CA")) set_postgres_root_certificates(ca);
    auto text = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    return ConnectorValues{
        {"host", text("BRELIN_TEST_PG_HOST")},         {"port", port},
        {"database", text("BRELIN_TEST_PG_DATABASE")}, {"user", text("BRELIN_TEST_PG_USER")},
        {"password", text("BRELIN_TEST_PG_PASSWORD")}, {"ssl", "require"}};
}

// Runs one connector call to its end on the calling thread. io.run() returns when the coroutine
// has finished, so get() does not wait; it returns the result or rethrows an exception from the
// coroutine. The io_context is new for each call, while the connector is shared by all calls.
std::expected<Json, std::string> pg_call(const ConnectorValues& values, const std::string& tool,
                                         const Json& arguments) {
    static const PostgresConnector connector;
    asio::io_context io;
    auto result = asio::co_spawn(io, connector.call(tool, values, arguments), asio::use_future);
    io.run();
    return result.get();
}

void BM_Postgres10000RowsOverLoopback(benchmark::State& state) {
    auto values = bench_server();
    if (!values) {
        state.SkipWithError("no PostgreSQL test server");
        return;
    }
    // The server computes the rows itself, so no table is needed. The limit equals the row count,
    // so all 10,000 must arrive.
    const Json arguments{
        {"sql", "SELECT n, md5(n::text) AS h, n * 0.5 AS half FROM generate_series(1, 10000) AS n"},
        {"limit", 10000}};
    for (auto _ : state) {
        auto result = pg_call(*values, "postgres_query", arguments);
        if (!result || (*result)["row_count"] != 10000) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Postgres10000RowsOverLoopback)->Unit(benchmark::kMillisecond);

void BM_PostgresMillionRowReturning(benchmark::State& state) {
    auto values = bench_server();
    const char* big = std::getenv("BRELIN_BENCH_PG_BIG");
    // Needs both the server and the exact value "1", so an ordinary run never starts the
    // million-row insert.
    if (!values || big == nullptr || std::string_view(big) != "1") {
        state.SkipWithError("set BRELIN_BENCH_PG_BIG=1 with the PostgreSQL test server");
        return;
    }
    (void)pg_call(*values, "postgres_execute",
                  Json{{"sql", "CREATE TABLE IF NOT EXISTS bench_big (n int, h text)"}});
    // Read after the table is created, so memory taken by that first call is not counted as
    // growth. The counter then shows how far the insert raises the process's peak above this
    // value.
    const double before = peak_rss_mb();
    for (auto _ : state) {
        // The statement returns a million rows but the limit is 1,000. rows_affected must still be
        // the full 1,000,000.
        auto result = pg_call(*values, "postgres_execute",
                              Json{{"sql",
                                    "INSERT INTO bench_big SELECT n, md5(n::text) FROM generate_series(1, "
                                    "1000000) AS n RETURNING n, h"},
                                   {"limit", 1000}});
        if (!result || (*result)["rows_affected"] != 1000000) state.SkipWithError("insert failed");
    }
    state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
    (void)pg_call(*values, "postgres_execute", Json{{"sql", "DROP TABLE bench_big"}});
}
// Fixed at one iteration, because each would add another million rows to a table that is dropped
// only after the loop.
BENCHMARK(BM_PostgresMillionRowReturning)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brelin
