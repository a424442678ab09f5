// An IPC round trip as the host page feels it, in the real WebKitGTK web view: the host page calls through
// its page-side API (`__BRELIN__.core.invoke`, a POST to the ipc scheme) and awaits the answer. Four calls,
// in turn, in one process and one page:
// - an echo answered by the scheme handler at once, on the main thread: the floor of a custom-scheme round
//   trip with the same admission of the call;
// - get_status through the program's whole path (the real entry, dispatcher and command);
// - an unknown command, answered by the same path with its error: the cost of the path alone;
// - get_status posted straight to the ordered strand, past the program's lane: a check that the lane itself
//   adds nothing to the two hand-overs between threads (to the strand, and the answer back to the main loop).
// Each round times 50 calls of each, the kinds in turn ten calls at a time; the figures are the median over the rounds of the
// mean call, with the range. Target: get_status within 1.3 times the echo.
//
// Needs a display (starts its own Xvfb without one). Not part of the smoke run: it boots the host page.
//   build/bench/brelin_ipc_view_bench [--benchmark_filter=…]; BRELIN_IPC_ROUNDS sets the rounds (default 15)
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "bench/desktop_harness.hpp"

namespace brelin {

const AssetTable& embedded_assets();

namespace {

constexpr std::string_view kEcho = "bench_echo";
constexpr std::string_view kOnStrand = "bench_status_on_strand";

// One round: 50 calls of each kind, in batches of 10 calls of one kind, the kinds in turn batch by batch, so
// that the machine's changing load falls on all of them alike; the mean call of each in milliseconds. A batch
// is timed whole: the page's clock counts only whole milliseconds, which timed call by call leaves each
// round's mean off by several hundredths of a millisecond.
constexpr const char* kRound = R"JS(
const kinds = ["bench_echo", "get_status", "no_such_command", "bench_status_on_strand"];
const spent = Object.fromEntries(kinds.map((kind) => [kind, 0]));
for (let batch = 0; batch < 5; ++batch) {
  for (const kind of kinds) {
    const started = performance.now();
    for (let i = 0; i < 10; ++i) {
      try {
        await window.__BRELIN__.core.invoke(kind, {token: "the-token"});
      } catch (e) {
        if (kind !== "no_such_command") throw e;
      }
    }
    spent[kind] += performance.now() - started;
  }
}
return JSON.stringify(Object.fromEntries(kinds.map((kind) => [kind, spent[kind] / 50])));
)JS";

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

int rounds() {
    const char* text = std::getenv("BRELIN_IPC_ROUNDS");
    const int n = text ? std::atoi(text) : 15;
    return n >= 3 ? n : 15;
}

void BM_IpcRoundTripInTheWebView(benchmark::State& state) {
    if (!gtk_init_check(nullptr, nullptr)) {
        state.SkipWithError("no display");
        return;
    }
    static AssetStore assets(embedded_assets());
    RealEntry real;
    if (!real.ready()) {
        state.SkipWithError("the back end did not start");
        return;
    }
    TaskSpawner strand = real.runtime->ordered_strand();
    auto made = WebViews::make(assets, [&real, &strand](IpcRequest request, IpcReply reply) {
        if (request.command == kEcho) {
            reply(std::string("null"));
            return;
        }
        if (request.command == kOnStrand) {
            request.command = "get_status";
            strand([&real, request = std::move(request), reply = std::move(reply)]() mutable {
                ipc_entry(*real.dispatcher, real.app.get(), std::move(request), std::move(reply));
            });
            return;
        }
        real.call(std::move(request), std::move(reply));
    });
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    std::unique_ptr<WebViews> views = std::move(*made);
    real.app->services.web_views = views.get();
    WindowSpec spec;
    spec.label = std::string(kMainWindow.label);
    spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
    spec.width = 1280;
    spec.height = 800;
    views->create(spec);
    WebKitWebView* view = views->view(kMainWindow.label);
    skip_first_run_intro(view);
    // The host page has booted once its box waits for a request; then it is left a moment to settle.
    run_until([&] {
        return evaluate(view,
                        "!document.getElementById('app')?.classList.contains('booting') && "
                        "!!window.__BRELIN__")
                   .value_or("") == "true";
    });
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    run_until([&] { return std::chrono::steady_clock::now() > settle; });

    std::vector<double> echo, status, unknown, on_strand;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            auto text = evaluate_async(view, kRound);
            auto parsed = nlohmann::json::parse(text.value_or(""), nullptr, false);
            if (!parsed.is_object()) {
                state.SkipWithError("a round failed");
                break;
            }
            echo.push_back(parsed.value("bench_echo", 0.0));
            status.push_back(parsed.value("get_status", 0.0));
            unknown.push_back(parsed.value("no_such_command", 0.0));
            on_strand.push_back(parsed.value("bench_status_on_strand", 0.0));
        }
    }
    views->destroy(kMainWindow.label);
    if (echo.empty()) return;
    std::vector<double> ratio;
    for (std::size_t i = 0; i < echo.size(); ++i) ratio.push_back(status[i] / echo[i]);
    const Spread e = spread_of(echo), s = spread_of(status), u = spread_of(unknown), r = spread_of(ratio),
                 o = spread_of(on_strand);
    state.counters["echo_ms"] = e.median;
    state.counters["get_status_ms"] = s.median;
    state.counters["unknown_ms"] = u.median;
    state.counters["status_per_echo"] = r.median;
    state.counters["status_on_strand_ms"] = o.median;
    std::printf(
        "IPC round trip over %zu rounds (median, range): echo %.3f ms (%.3f-%.3f), get_status %.3f ms "
        "(%.3f-%.3f), unknown command %.3f ms (%.3f-%.3f); get_status/echo %.2fx (%.2f-%.2f), target <= "
        "1.3x; "
        "get_status always through the strand %.3f ms (%.3f-%.3f)\n",
        echo.size(), e.median, e.low, e.high, s.median, s.low, s.high, u.median, u.low, u.high, r.median,
        r.low, r.high, o.median, o.low, o.high);
}

}  // namespace
}  // namespace brelin

int main(int argc, char** argv) {
    if (!brelin::bench::ensure_display()) {
        std::fprintf(stderr, "no display, and Xvfb could not be started\n");
        return 1;
    }
    benchmark::RegisterBenchmark("IpcRoundTripInTheWebView", brelin::BM_IpcRoundTripInTheWebView)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brelin::bench::own_display().reset();
    return 0;
}
