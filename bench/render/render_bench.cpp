// PDFs and pictures made in the hidden window of a real WebKitGTK (needs a display: run it under xvfb-run).
// Not part of the smoke run: each iteration starts a web process of its own and waits the 600 ms the page is
// given to settle.
//
//   xvfb-run -a build/bench/brelin_render_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/pages/assets.hpp"
#include "app/platform/pdf_export.hpp"
#include "app/platform/web_views.hpp"

namespace brelin {

const AssetTable& embedded_assets();

namespace {

WebViews& views() {
    static std::unique_ptr<WebViews> made = [] {
        static AssetStore store(embedded_assets());
        auto created = WebViews::make(store, [](IpcRequest, IpcReply reply) { reply(std::string("null")); });
        if (!created) std::abort();
        return std::move(*created);
    }();
    return *made;
}

template <typename Done>
void run_until(const Done& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
}

// A page of about 20 KB: a report with a table and paragraphs, as the model's apps make them.
std::string report_page() {
    std::string page = "<!doctype html><title>Report</title><style>body{font:14px sans-serif}td{padding:4px}"
                       "</style><h1>Quarterly report</h1><table>";
    for (int row = 0; row < 120; ++row)
        page += "<tr><td>Region " + std::to_string(row) + "</td><td>" + std::to_string(row * 137 % 1000) +
                "</td><td>on track</td></tr>";
    page += "</table>";
    while (page.size() < 20'000) page += "<p>Sales grew in every region this quarter, led by the north.</p>";
    return page;
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void BM_MakePdf(benchmark::State& state) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "brelin-render-bench.pdf";
    const std::string page = report_page();
    for (auto _ : state) {
        std::optional<std::expected<void, std::string>> outcome;
        PdfRequest request;
        request.source = page;
        request.output = out;
        start_pdf_export(views(), request, [&](std::expected<void, std::string> r) { outcome = std::move(r); });
        run_until([&] { return outcome.has_value(); });
        if (!outcome || !*outcome) state.SkipWithError("the PDF was not made");
    }
    std::filesystem::remove(out);
}
BENCHMARK(BM_MakePdf)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Picture8000(benchmark::State& state) {
    const std::string page = report_page();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::optional<std::expected<std::string, std::string>> outcome;
        PictureRequest request{page, "Report", 4000, 1000, 2};
        start_picture(views(), request, [&](std::expected<std::string, std::string> r) { outcome = std::move(r); });
        run_until([&] { return outcome.has_value(); });
        if (!outcome || !*outcome) {
            state.SkipWithError("the picture was not taken");
            break;
        }
        bytes = (*outcome)->size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_Picture8000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brelin

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "needs a display: run it under xvfb-run\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
