// App pages: serving a large page with the runtime put into its head (target p95 under 5 ms for 1 MiB),
// finding a page among 1,000 (under 20 µs), and inject_into_head on a 5 MB page (under 5 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/pages/widget_pages.hpp"
#include "app/state/state.hpp"
#include "core/config.hpp"

namespace brelin {
namespace {

std::string page_of(std::size_t bytes) {
    std::string page = "<!doctype html><html><head><title>Big</title></head><body>";
    while (page.size() < bytes)
        page += "<div class=\"row\"><span>cell</span><span>value 12345</span></div>\n";
    return page + "</body></html>";
}

void BM_ServePageWithRuntime(benchmark::State& bench) {
    AppState state("token", Config{}, nullptr, nullptr);
    std::string id = state.widget_pages.register_widget_page(1, page_of(1 << 20));
    std::string host = id + ".localhost";
    std::string path = "/" + id;
    for (auto _ : bench) {
        WidgetResponse answer = serve_widget_request(&state, host, path);
        benchmark::DoNotOptimize(answer.body.data());
    }
}
BENCHMARK(BM_ServePageWithRuntime)->Unit(benchmark::kMillisecond);

void BM_FindPageAmongThousand(benchmark::State& bench) {
    WidgetPageStore store;
    std::vector<std::string> ids;
    for (std::uint64_t owner = 0; owner < 62; ++owner)
        for (int i = 0; i < 16; ++i) ids.push_back(store.register_widget_page(owner, page_of(30 * 1024)));
    for (int i = 0; i < 8; ++i) ids.push_back(store.register_widget_page(62, page_of(30 * 1024)));
    const std::string last = ids.back();  // the worst case: at the back of the queue
    for (auto _ : bench) benchmark::DoNotOptimize(store.find_widget_page(last));
}
BENCHMARK(BM_FindPageAmongThousand)->Unit(benchmark::kMicrosecond);

void BM_InjectIntoHeadFiveMegabytes(benchmark::State& bench) {
    // No head and no html tag: the whole page is searched twice and then wrapped.
    std::string page(5 * 1000 * 1000, 'x');
    for (std::size_t at = 0; at < page.size(); at += 100) page[at] = '<';
    for (auto _ : bench) benchmark::DoNotOptimize(inject_into_head(page, "<script>runtime</script>"));
}
BENCHMARK(BM_InjectIntoHeadFiveMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
