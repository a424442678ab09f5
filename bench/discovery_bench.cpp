// Connector discovery: a rescan of 100 unchanged MCP server manifests, every connector taken back from the
// cache (target under 20 ms); the connectors card's list with 50 discovered connectors, the library's records
// read afresh (under 5 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/commands/connector_list.hpp"
#include "app/connectors/discovery.hpp"
#include "app/connectors/mcp/manifest.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "core/connectors/tests/fake_connectors.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

void BM_RescanHundredUnchangedManifests(benchmark::State& state) {
    std::random_device rd;
    // A random suffix keeps runs at the same time out of each other's folders.
    auto dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
    for (int i = 0; i < 100; ++i) {
        const std::string id = "server" + std::to_string(i);
        const auto folder = dir / "home" / "connectors" / id;
        std::filesystem::create_directories(folder);
        // The stream is a temporary, so the manifest is flushed and closed at the end of this
        // statement, before any scan reads it.
        std::ofstream(folder / "mcp.toml")
            << "id = \"" << id << "\"\nname = \"Server\"\ndescription = \"A server\"\n"
            << "command = \"npx\"\nargs = [\"-y\", \"server\"]\n";
    }
    ::setenv("MOXALT_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "etc").c_str(), 1);
    // Answers each request with an error, so no connector can come through this loader; the
    // manifests go through `load_mcp_manifest` instead.
    auto refuse = [](std::string_view, std::string, PluginInfo::Source,
                     std::string) -> std::expected<ConnectorRef, std::string> {
        return std::unexpected(std::string("none"));
    };
    ConnectorDiscovery discovery(std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr)), refuse,
                                 load_mcp_manifest);
    // The first scan, left out of the timing, reads the manifests and fills the cache. Nothing
    // touches the files afterwards, so the timed scans find them unchanged.
    discovery.scan();
    for (auto _ : state) discovery.scan();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RescanHundredUnchangedManifests)->Unit(benchmark::kMillisecond);

void BM_ConnectorListFiftyDiscovered(benchmark::State& state) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
    // SQLite creates a missing database file but not its folder, so the folder has to come first.
    std::filesystem::create_directories(dir);
    auto store = open_sqlite_store((dir / "library.sqlite").string());
    if (!store) {
        state.SkipWithError(store.error().text().c_str());
        return;
    }
    AppState app("token", Config{}, *store, nullptr);
    cache_vault_password_mode(app.vault, false);
    // The key is made here and handed over directly, so the list is built with a vault that
    // already has one.
    set_vault_key(app.vault, SecretKey::random());
    std::vector<ConnectorRef> discovered;
    for (int i = 0; i < 50; ++i) {
        const std::string id = "plugin" + std::to_string(i);
        FieldDef field;
        field.key = "token";
        field.label = "Token";
        // Its one field has the key "token", the same key under which a value is saved below, so
        // each connector has its field filled in.
        auto connector = std::make_shared<testing::FieldsConnector>(id, id, std::vector<FieldDef>{field});
        // The 64 letters match those given to `set_plugin_approval` below: the approval on record
        // is for this very plugin.
        connector->plugin =
            PluginInfo{"", "", {}, "server", std::string(64, 'a'), "/p/mcp.toml", PluginInfo::Source::User};
        discovered.push_back(connector);
        (void)(*store)->set_connector_values(id, {{"token", "v", false}});
        (*store)->set_plugin_approval(id, std::string(64, 'a'));
    }
    app.services.connectors = std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr));
    // The 50 are added beside the built-in connectors, so the timed list holds more than 50
    // entries.
    app.services.connectors->set_discovered(discovered);
    for (auto _ : state) benchmark::DoNotOptimize(build_connector_list(app));
    // The library is still open here; POSIX lets an open file be unlinked, and it goes once
    // closed.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConnectorListFiftyDiscovered)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
