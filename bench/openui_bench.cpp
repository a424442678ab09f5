// OpenUI programs while they stream: reading the program's JSON string of 200 KB, as the turn does on every
// piece of a render_openui call (target under 2 ms per call).
#include <benchmark/benchmark.h>

#include <string>

#include "core/openui/openui_page.hpp"

namespace brelin {
namespace {

std::string escaped_program(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += R"(row = ListItem(\"Caf\u00e9 \ud83d\ude00\", \"A \\\"quoted\\\" note\\n\", \"Edit\", Action([@Run(edit)]))\n)";
    return text;
}

void BM_StreamText200KB(benchmark::State& bench) {
    const std::string text = escaped_program(200 * 1024);
    for (auto _ : bench) {
        StreamText read = openui_stream_text(text);
        benchmark::DoNotOptimize(read.text.data());
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_StreamText200KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
