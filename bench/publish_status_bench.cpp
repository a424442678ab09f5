// The publish dialog's look at a page: the stored-file ids and the 500 stored pictures' names found in a
// 2 MB page (target under 20 ms); which app each of 400 published pages came from, on a library file
// (under 50 ms).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/account/site.hpp"
#include "core/publishing/publish_status.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Generated app code of about 2 MB that reads files by number, assigns numbers and names a few pictures.
std::string two_megabyte_page() {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, 999);
    std::string page = "<script>";
    int line = 0;
    while (page.size() < (2u << 20)) {
        switch (++line % 6) {
            case 0:
                page += "const photoId = " + std::to_string(pick(random)) + ";\n";
                break;
            case 1:
                page += "await files.read(" + std::to_string(pick(random)) + ");\n";
                break;
            case 2:
                page += "img.src = '/pic-" + std::to_string(pick(random)) + ".png';\n";
                break;
            case 3:
                page += "ctx.fillRect(10, 20, width: 400, height = 300); x.5;\n";
                break;
            case 4:
                page += "for (let i = 0; i < 25; i++) total += values[i] * 1.5;\n";
                break;
            default:
                page += "document.title = \"Quiz of the day\"; files.list();\n";
                break;
        }
    }
    return page + "</script>";
}

void BM_StatusScanTwoMegabytePage(benchmark::State& state) {
    const std::string page = two_megabyte_page();
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) names.push_back("pic-" + std::to_string(i * 2) + ".png");
    for (auto _ : state) {
        benchmark::DoNotOptimize(publish::named_file_ids(page));
        benchmark::DoNotOptimize(publish::names_in_page(page, names));
        benchmark::DoNotOptimize(publish::reads_stored_files(page));
    }
}
BENCHMARK(BM_StatusScanTwoMegabytePage)->Unit(benchmark::kMillisecond);

void BM_PageOwnersOfFourHundredPages(benchmark::State& state) {
    testing::TempDir dir;
    auto store = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
    std::vector<std::int64_t> apps;
    for (int i = 0; i < 50; ++i)
        apps.push_back(
            store->insert_app("app", "App " + std::to_string(i), "<p>a</p>", "p", "m", "en").value());
    std::vector<std::string> keys;
    for (int i = 0; i < 400; ++i) {
        keys.push_back(published_meta_key("page-" + std::to_string(i)));
        store->meta_set(keys.back(), std::to_string(apps[static_cast<std::size_t>(i) % apps.size()]));
    }
    for (auto _ : state) benchmark::DoNotOptimize(page_owners(keys, *store));
}
BENCHMARK(BM_PageOwnersOfFourHundredPages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
