// App files of the largest size that is opened (20 MiB): reading one from disk and writing one's text; the
// library's look-up of a page among 10,000 apps of 50 KB (what opening a file and saving what is on screen
// ask first); and the request of an explanation of a 16,000-token page, whose size in bytes is reported.
// The library of 10,000 apps takes minutes to build: it is made only when BRELIN_BENCH_LARGE is set;
// otherwise (the quick run of CI) a tenth of it. The "apps" counter tells which size ran.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "bench/bench_files.hpp"
#include "core/appfile.hpp"
#include "core/llm/ask.hpp"
#include "core/pretty/html_source.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// A page of `size` bytes made of lines of markup, as generated apps look.
std::string page_of(std::size_t size, unsigned seed) {
    std::string page =
        "<!doctype html><html><head><title>Page " + std::to_string(seed) + "</title></head><body>\n";
    for (unsigned line = 0; page.size() < size; ++line)
        page += "<div class=\"row\"><span>Item " + std::to_string(seed) + "-" + std::to_string(line) +
                "</span><button onclick=\"go(" + std::to_string(line) + ")\">Go</button></div>\n";
    page.resize(size);
    return page;
}

void BM_ReadAppFile20MiB(benchmark::State& run) {
    bench::TempFolder dir("brelin-appfile");
    const std::string path = dir.file("big.html");
    std::ofstream(path, std::ios::binary)
        << app_file_text(Meta{"Big", "a big page", "2026-01-01"}, page_of(kMaxAppFileBytes - 200, 1));
    for (auto _ : run) {
        auto read = read_app_file(path);
        benchmark::DoNotOptimize(read->page.size());
    }
}
BENCHMARK(BM_ReadAppFile20MiB)->Unit(benchmark::kMillisecond);

void BM_AppFileText20MiB(benchmark::State& run) {
    const std::string page = page_of(kMaxAppFileBytes - 200, 2);
    const Meta meta{"A title -- with hyphens", "a request \u2192 and more", "2026-01-01"};
    for (auto _ : run) {
        std::string text = app_file_text(meta, page);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_AppFileText20MiB)->Unit(benchmark::kMillisecond);

void BM_FindByHtmlAmong10000(benchmark::State& run) {
    bench::TempFolder dir("brelin-find-html");
    auto store = open_sqlite_store(dir.file("library.sqlite")).value();
    std::string last;
    const unsigned apps = std::getenv("BRELIN_BENCH_LARGE") != nullptr ? 10'000 : 1'000;
    for (unsigned i = 0; i < apps; ++i) {
        last = page_of(50 * 1024, i);
        (void)store->insert_app("request " + std::to_string(i), "App " + std::to_string(i), last, "", "", "");
    }
    for (auto _ : run) {
        auto found = store->find_by_html(last);
        if (!found || !*found) run.SkipWithError("the page was not found");
    }
    run.counters["apps"] = apps;
}
BENCHMARK(BM_FindByHtmlAmong10000)->Unit(benchmark::kMillisecond)->Iterations(20);

// About 4 bytes a token: a page of 64,000 bytes, formatted and numbered as the explanation sends it.
void BM_ExplainRequest16kTokens(benchmark::State& run) {
    const std::string page = page_of(64'000, 3);
    std::size_t bytes = 0;
    for (auto _ : run) {
        const std::string request =
            llm::explain_app_prompt("Big", "a big page", pretty::format_html_source(page));
        bytes = request.size();
        benchmark::DoNotOptimize(request.data());
    }
    run.counters["bytes_sent"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExplainRequest16kTokens)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
