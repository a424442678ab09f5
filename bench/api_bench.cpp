// The server client's hot paths: reading a large page of the library as a server sends it, and one call to a
// loopback server over a kept connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "bench/loopback_server.hpp"
#include "core/api/api_client.hpp"
#include "core/api/record_reader.hpp"
#include "core/api/store_records.hpp"

namespace brelin {
namespace {

// 10,000 apps with titles and request chains of a realistic length: about 5 MB.
std::string apps_page_text(int apps) {
    // The text is assembled by hand as one JSON object whose array stays open until the last
    // append, so apps = 0 still gives valid JSON with an empty list.
    std::string out = R"({"apps":[)";
    const std::string prompt(380, 'p');
    for (int i = 0; i < apps; ++i) {
        if (i > 0) out += ',';
        // Doubled braces are fmt's escape for a literal brace; single pairs take the arguments in
        // order. Ids start at 1 while titles start at 0, so the first app is id 1, "App number 0",
        // and use_count cycles through 0 to 16.
        out += fmt::format(
            R"({{"id":{},"title":"App number {}","prompt":"{}","use_count":{},"created_at":1700000000,)"
            R"("last_used_at":1700001000,"language":"en","public":false,"downloaded":false,"category":"tools",)"
            R"("design_system":null,"completed":false}})",
            i + 1, i, prompt, i % 17);
    }
    out += fmt::format(R"(],"next":null,"total":{},"all":{}}})", apps, apps);
    return out;
}

// The page is built once ahead of the loop, so only reading it is timed.
void BM_ReadAppsPage(benchmark::State& state) {
    const std::string text = apps_page_text(10000);
    for (auto _ : state) {
        auto page = api::read_from_text(text, api::apps_page_from_json);
        // The size is looked at only when the read succeeded. The 10000 has to match the count
        // given to apps_page_text above.
        if (!page || page->apps.size() != 10000) state.SkipWithError("the page did not read");
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAppsPage)->Unit(benchmark::kMillisecond);

void BM_LoopbackCallWithReuse(benchmark::State& state) {
    // Server and client are both set up before the loop, so their cost stays out of the timing and
    // one client serves all iterations. The server is declared first and is therefore destroyed
    // last, after the client.
    bench::LoopbackServer server([](httplib::Server& routes) {
        routes.Get("/v1/auth/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":"u","email":"e","name":"n"})", "application/json");
        });
    });
    auto client = api::connect_api_server(server.url(), "tok");
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    api::Call call;
    call.path = "/v1/auth/me";
    // The route above ignores the request, so the token is never checked and the answer is the
    // same for each call.
    call.bearer = true;
    for (auto _ : state) {
        auto answer = (*client)->send(call);
        if (!answer) state.SkipWithError("the call failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_LoopbackCallWithReuse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
