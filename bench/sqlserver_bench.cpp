// The SQL Server connector's pure hot paths: the read-only scan of a 1 MB statement (target under 5 ms) and
// 100,000 TDS values turned into JSON (under 50 ms).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/connectors/sqlserver.hpp"
#include "core/connectors/tsql_guard.hpp"

namespace brelin {
namespace {

// Both benchmarks build their input once, outside the timed loop, and pass it to a connector
// function that needs no server. Results go to DoNotOptimize so that the compiler cannot drop the
// work.
void BM_TsqlScanOneMegabyte(benchmark::State& state) {
    std::string sql = "SELECT ";
    // Each repeat mixes a doubled quote, a bracketed name, a number with an exponent and both
    // kinds of comment, so the scan keeps changing state.
    while (sql.size() < 1'000'000)
        sql += "t.col_a, 'it''s text' AS [name], 12.5e3 * x -- note\r\n/* block */, ";
    // Completes the select list after the last comma.
    sql += "1 FROM t";
    for (auto _ : state) benchmark::DoNotOptimize(check_read_only_tsql(sql));
}
BENCHMARK(BM_TsqlScanOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_TdsValuesToJson(benchmark::State& state) {
    std::vector<TdsCell> cells;
    for (int i = 0; i < 100'000; ++i) {
        // Gives 20,000 cells of each of five kinds, interleaved.
        switch (i % 5) {
            case 0:
                cells.emplace_back(std::int64_t{i});
                break;
            case 1:
                cells.emplace_back(std::string("some text value"));
                break;
            case 2:
                cells.emplace_back(TdsDecimal{false, {0, 0, 0, 0, 0x49, 0x96, 0x02, 0xD2}, 2});
                break;
            case 3:
                cells.emplace_back(TdsDateTime{TdsTimeKind::DateTimeOffset, 45354, 28'800'000'000'000, 120});
                break;
            default:
                cells.emplace_back(1.25);
        }
    }
    for (auto _ : state) {
        // A new array per iteration, so its growth is timed too.
        Json row = Json::array();
        for (const TdsCell& cell : cells) row.push_back(tds_value_to_json(cell));
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_TdsValuesToJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
