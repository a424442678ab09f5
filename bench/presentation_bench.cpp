// The presentation engine and the invitation-code calls: starting an engine with the prelude and PptxGenJS
// (target under 300 ms), a one-slide deck end to end (under 1 s), the failure of a script that asks for 1 GiB
// (under 5 s), and one invitation call to a loopback server (under 5 ms).

#include <benchmark/benchmark.h>

#include "app/tools/exec/invites.hpp"
#include "app/tools/exec/pptx.hpp"
#include "bench/loopback_server.hpp"
#include "core/api/api_client.hpp"

namespace brelin {
namespace {

void expect_error(benchmark::State& state, std::string_view script, std::string_view error) {
    for (auto _ : state) {
        auto result = run_presentation_script(script);
        if (result || result.error() != error) {
            state.SkipWithError(result ? "the script did not fail" : result.error().c_str());
            return;
        }
    }
}

// The library loads and `new PptxGenJS()` runs; the script then stops before any deck is written.
void BM_PresentationEngineStart(benchmark::State& state) {
    expect_error(state, "throw new Error('stop');", "Script error: stop");
}
BENCHMARK(BM_PresentationEngineStart)->Unit(benchmark::kMillisecond);

void BM_PresentationOneSlideDeck(benchmark::State& state) {
    for (auto _ : state) {
        auto deck = run_presentation_script(
            "const s = pptx.addSlide(); s.addText('Quarterly plan', {x: 1, y: 1, w: 8, h: 1, fontSize: "
            "32});");
        if (!deck) {
            state.SkipWithError(deck.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(deck->size());
    }
}
BENCHMARK(BM_PresentationOneSlideDeck)->Unit(benchmark::kMillisecond);

void BM_PresentationGibibyteFails(benchmark::State& state) {
    expect_error(state,
                 "const parts = []; for (let i = 0; i < 1024; i++) parts.push(new Uint8Array(1 << 20));",
                 "Script error: out of memory");
}
BENCHMARK(BM_PresentationGibibyteFails)->Unit(benchmark::kMillisecond);

void BM_InvitesListCall(benchmark::State& state) {
    bench::LoopbackServer server([](httplib::Server& routes) {
        routes.Get("/v1/admin/invites", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"id":3,"name":"Friends","codes":10,"used":2}])", "application/json");
        });
    });
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto answer = list_invites_task(**client, sysop::InvitesList{"ada@example.com"});
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(answer->size());
    }
}
BENCHMARK(BM_InvitesListCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
