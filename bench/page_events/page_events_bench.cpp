// The shell's events into one of our pages in a real WebKitGTK (needs a display: run it under xvfb-run): a
// day's worth of events, each with a payload of its own as a turn's streamed text gives them, and what the
// process tree holds after them once the page has been quiet a moment. Target: under 10 MiB more after 20,000
// events, and no more after 40,000 than after 20,000 (the engine must not keep something for every event).
//
//   xvfb-run -a build/bench/brelin_page_events_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/pages/assets.hpp"
#include "app/platform/web_views.hpp"
#include "bench/desktop_harness.hpp"

namespace brelin {

const AssetTable& embedded_assets();

namespace {

template <typename Done>
bool run_until(const Done& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

void quiet_moment(std::chrono::seconds span) {
    run_until([] { return false; }, span);
}

// Sends `count` events of about 120 bytes, each payload different, letting the main loop run between batches.
void send_events(WebViews& views, int count, int& sent) {
    for (int batch = 0; batch < count; batch += 200) {
        for (int i = 0; i < 200; ++i, ++sent)
            views.emit("prompts", "agent://delta",
                       "{\"task\":1,\"text\":\"streamed words number " + std::to_string(sent) +
                           " of a long answer\"}");
        quiet_moment(std::chrono::seconds(0));
        g_usleep(20'000);
    }
}

void BM_DistinctEventsIntoAPage(benchmark::State& state) {
    static AssetStore store(embedded_assets());
    auto made = WebViews::make(store, [](IpcRequest, IpcReply reply) { reply(std::string("null")); });
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    WebViews& views = **made;
    WindowSpec spec;
    spec.label = "prompts";
    spec.url = "app://localhost/prompts-window.html";
    GtkWindow* window = views.create(spec);
    WebKitWebView* view = views.view("prompts");
    if (!window || !run_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(30))) {
        state.SkipWithError("the page did not load");
        return;
    }
    quiet_moment(std::chrono::seconds(3));
    int sent = 0;
    double before = 0, at_half = 0, after = 0;
    for (auto _ : state) {
        before = brelin::bench::tree_pss_mib(::getpid());
        send_events(views, 20'000, sent);
        quiet_moment(std::chrono::seconds(8));
        at_half = brelin::bench::tree_pss_mib(::getpid());
        send_events(views, 20'000, sent);
        quiet_moment(std::chrono::seconds(8));
        after = brelin::bench::tree_pss_mib(::getpid());
    }
    state.counters["events"] = sent;
    state.counters["MiB_before"] = before;
    state.counters["MiB_growth_20000"] = at_half - before;
    state.counters["MiB_growth_40000"] = after - before;
    views.destroy("prompts");
}
BENCHMARK(BM_DistinctEventsIntoAPage)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace brelin

int main(int argc, char** argv) {
    if (!brelin::bench::ensure_display() || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display, and Xvfb could not be started\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brelin::bench::own_display().reset();
    return 0;
}
