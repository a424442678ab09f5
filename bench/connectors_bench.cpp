// Connectors: the list for the model with the five built-ins and 50 discovered connectors on a warm settings
// cache (target under 0.5 ms), and the placeholder guard of the SQL calls on 1 MB of arguments without
// placeholders (under 5 ms).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/connectors/model.hpp"
#include "app/connectors/registry.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/connectors/tests/fake_connectors.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Two independent benchmarks, one on listing connectors and one on guarding SQL arguments. The
// first builds an AppState on a real SQLite store in a temporary folder, sets a vault key, stores
// a value for each fake connector and registers them all beside the built-ins. One untimed listing
// then fills the cache, so the loop sees only warm calls. The second needs no store: it runs the
// guard over a large JSON value with the test privacy hooks.
void BM_ConnectorsForModelWarmCache(benchmark::State& state) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    auto store = open_sqlite_store((dir / "library.sqlite").string());
    if (!store) {
        state.SkipWithError(store.error().text().c_str());
        return;
    }
    AppState app("token", Config{}, *store, nullptr);
    cache_vault_password_mode(app.vault, false);
    set_vault_key(app.vault, SecretKey::random());
    std::vector<ConnectorRef> discovered;
    for (int i = 0; i < 50; ++i) {
        const std::string id = "plugin" + std::to_string(i);
        ConnectorTool tool{id + "_read", "Read", "Reads something.", Json{{"type", "object"}},
                           ToolAccess::Read};
        // Each fake connector has no fields and a single read tool, so the 50 of them add 50
        // tools.
        discovered.push_back(std::make_shared<testing::FieldsConnector>(id, id, std::vector<FieldDef>{},
                                                                        std::vector<ConnectorTool>{tool}));
        (void)(*store)->set_connector_values(id, {{"token", "v", false}});
    }
    app.services.connectors = std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr));
    app.services.connectors->set_discovered(discovered);
    benchmark::DoNotOptimize(list_connectors_for_model(app));  // warms the cache
    for (auto _ : state) benchmark::DoNotOptimize(list_connectors_for_model(app));
    // The store is still open here; on Linux its files can be unlinked all the same.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConnectorsForModelWarmCache)->Unit(benchmark::kMicrosecond);

void BM_SqlGuardMegabyteWithoutPlaceholders(benchmark::State& state) {
    // A row with a four-digit number is 96 characters long, so 10,000 rows come to just under a
    // megabyte. The bracketed word gives the guard brackets to look at that are not placeholders.
    Json params = Json::array();
    for (int i = 0; i < 10'000; ++i)
        params.push_back("row " + std::to_string(i) + " [note] " + std::string(80, 'x'));
    const Json arguments{{"sql", "INSERT INTO t(a) VALUES (?)"}, {"params", params}};
    testing::TestPrivacyHooks privacy;
    for (auto _ : state) {
        // A new session for each iteration keeps one pass from building on the last; opening it is
        // part of the measured time.
        auto session = privacy.begin_placeholders("privacy.sqlite");
        benchmark::DoNotOptimize(guard_sql_arguments(*session, arguments));
    }
}
BENCHMARK(BM_SqlGuardMegabyteWithoutPlaceholders)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
