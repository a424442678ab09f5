// Connector discovery: a rescan of 100 unchanged MCP server manifests, every connector taken back from the
// cache (target under 20 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/connectors/discovery.hpp"
#include "app/connectors/mcp/manifest.hpp"

namespace brelin {
namespace {

void BM_RescanHundredUnchangedManifests(benchmark::State& state) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("brelin-bench-" + std::to_string(rd()));
    for (int i = 0; i < 100; ++i) {
        const std::string id = "server" + std::to_string(i);
        const auto folder = dir / "home" / "connectors" / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "mcp.toml") << "id = \"" << id << "\"\nname = \"Server\"\ndescription = \"A server\"\n"
                                           << "command = \"npx\"\nargs = [\"-y\", \"server\"]\n";
    }
    ::setenv("MOXALT_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "etc").c_str(), 1);
    auto refuse = [](std::string_view, std::string, PluginInfo::Source, std::string) -> std::expected<ConnectorRef, std::string> {
        return std::unexpected(std::string("none"));
    };
    scan_connectors(refuse, load_mcp_manifest);
    for (auto _ : state) scan_connectors(refuse, load_mcp_manifest);
    set_discovered_connectors({});
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RescanHundredUnchangedManifests)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
