// Cutting whole prompts back into parts (done when a prompt is pasted or migrated) and assembling the compact
// prompt for a request (done on every turn).
#include <benchmark/benchmark.h>

#include "core/prompts/parts.hpp"

namespace {

using namespace brelin::prompts;

void BM_TextToPartsLargestPrompts(benchmark::State& state) {
    std::vector<std::string_view> texts;
    for (const auto* id : {"openui", "scholar", "compact", "original"})
        texts.push_back(*builtin_prompt_text(id));
    for (auto _ : state) {
        for (auto text : texts) benchmark::DoNotOptimize(text_to_parts(text, {}));
    }
}
BENCHMARK(BM_TextToPartsLargestPrompts)->Unit(benchmark::kMillisecond);

void BM_TextToPartsEditedOpenui(benchmark::State& state) {
    // An edited opening forces the section-by-title path for the first section.
    std::string text = "Edited opening.\n\n" + std::string(*builtin_prompt_text("openui"));
    for (auto _ : state) benchmark::DoNotOptimize(text_to_parts(text, {}));
}
BENCHMARK(BM_TextToPartsEditedOpenui)->Unit(benchmark::kMillisecond);

void BM_AssembleCompactWithoutMarkers(benchmark::State& state) {
    auto texts = part_texts(blocks_as_parts(find_builtin_prompt("compact")->blocks));
    for (auto _ : state) benchmark::DoNotOptimize(prompt_parts_for_request(texts, false));
}
BENCHMARK(BM_AssembleCompactWithoutMarkers)->Unit(benchmark::kMicrosecond);

}  // namespace
