// The looks' hot paths: reading the built-in design-system catalogue (once per process), and the list of
// every design system a new app is offered with 200 of the person's own of about 10 KB each on a local
// library (once per new app).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/library/looks.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "core/design.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

void BM_ReadDesignSystemCatalogue(benchmark::State& state) {
    for (auto _ : state) {
        auto list = design::read_catalogue(design::design_systems_catalogue());
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ReadDesignSystemCatalogue)->Unit(benchmark::kMillisecond);

void BM_AllDesignSystemsWith200Own(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / new_moxalt_id();
    std::filesystem::create_directories(folder);
    {
        auto store = open_sqlite_store((folder / "library.sqlite").string()).value();
        AppState app("bench-token", Config{}, store, nullptr);
        Json own = Json::array();
        for (int i = 0; i < 200; ++i) {
            Json colours = Json::array();
            for (int c = 0; c < 12; ++c)
                colours.push_back({{"name", "Colour " + std::to_string(c)},
                                   {"value", "#123456"},
                                   {"use", "Where it is used"}});
            std::string guide;
            while (guide.size() < 9'000)
                guide += "- A rule of the guide with sizes 16px, weights 600 and radii 8px.\n";
            own.push_back(design::parse_design_system(
                              {{"name", "Own " + std::to_string(i)}, {"colors", colours}, {"guide", guide}})
                              .value());
        }
        store->meta_set("design_systems", to_json_text(own));
        for (auto _ : state) {
            auto all = all_design_systems(app);
            benchmark::DoNotOptimize(all);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_AllDesignSystemsWith200Own)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
