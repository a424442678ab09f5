// Laying out page sources for reading: a 2 MB page (target under 150 ms), 1 MB of minified script (under
// 80 ms), and 100,000 nested brackets, which must stay linear. Hostile shapes, as a page the model or another
// person wrote may hold them: 1 MB each, under 100 ms, as a script and inside a page's <script>; the
// counter "out_per_in" is the output's size over the input's, which the indentation budget keeps small.

#include <benchmark/benchmark.h>

#include <string>

#include "core/pretty/html_source.hpp"
#include "core/pretty/script.hpp"
#include "core/pretty/tests/shapes.hpp"

namespace {

using namespace brelin::pretty::shapes;

void BM_FormatHtmlPage2MB(benchmark::State& state) {
    const std::string source = page(2 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_html_source(source));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_FormatHtmlPage2MB)->Unit(benchmark::kMillisecond);

void BM_FormatMinifiedScript1MB(benchmark::State& state) {
    const std::string script = minified_script(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_script(script, "    "));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_FormatMinifiedScript1MB)->Unit(benchmark::kMillisecond);

// Time per bracket should not grow with the depth.
void BM_FormatNestedBrackets(benchmark::State& state) {
    const std::string script = nested_brackets(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_script(script, ""));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FormatNestedBrackets)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The same without line breaks: one line out, so only the pairing and the stack are measured.
void BM_FormatNestedParentheses(benchmark::State& state) {
    const std::string script = nested_parentheses(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_script(script, ""));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FormatNestedParentheses)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FormatHostileScript1MB(benchmark::State& state) {
    const std::string script = hostile_script(static_cast<int>(state.range(0)));
    std::size_t out = 0;
    for (auto _ : state) {
        out = brelin::pretty::format_script(script, "    ").size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
    state.counters["out_per_in"] = static_cast<double>(out) / static_cast<double>(script.size());
}
BENCHMARK(BM_FormatHostileScript1MB)->DenseRange(0, kHostileScripts - 1)->Unit(benchmark::kMillisecond);

void BM_FormatHostilePage1MB(benchmark::State& state) {
    const std::string page = hostile_page(static_cast<int>(state.range(0)));
    std::size_t out = 0;
    for (auto _ : state) {
        out = brelin::pretty::format_html_source(page).size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["out_per_in"] = static_cast<double>(out) / static_cast<double>(page.size());
}
BENCHMARK(BM_FormatHostilePage1MB)->DenseRange(0, kHostilePages - 1)->Unit(benchmark::kMillisecond);

void BM_FormatNestedTags(benchmark::State& state) {
    const std::string source = nested_tags(100000);
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_html_source(source));
}
BENCHMARK(BM_FormatNestedTags)->Unit(benchmark::kMillisecond);

}  // namespace
