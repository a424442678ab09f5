// Laying out page sources for reading: a 2 MB page (target under 150 ms), 1 MB of minified script (under
// 80 ms), and 100,000 nested brackets, which must stay linear. Hostile shapes, as a page the model or another
// person wrote may hold them: 1 MB each, under 100 ms, as a script and inside a page's <script>; the
// counter "out_per_in" is the output's size over the input's, which the indentation budget keeps small.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/pretty/html_source.hpp"
#include "core/pretty/script.hpp"

namespace {

// Minified application code of the kind generated pages carry.
std::string minified_script(std::size_t bytes) {
    const std::string chunk =
        "function r(e,t){if(!e)return null;const "
        "n={id:e.id,name:e.name||\"\",items:(e.items||[]).map(x=>({k:x.k,"
        "v:x.v*2}))};for(let i=0;i<t.length;i++){n.items.push({k:t[i],v:i%3?i/2:-i})}return n}"
        "document.querySelectorAll(\".row\").forEach((el,i)=>{el.addEventListener(\"click\",()=>{state.sel=i;"
        "render(state)});el.style.color=i&1?\"#333\":`hsl(${i*7},60%,40%)`});var re=/^[a-z]+\\d*$/i;";
    std::string out;
    while (out.size() < bytes) out += chunk;
    return out;
}

std::string page(std::size_t bytes) {
    const std::string card =
        "<section class=\"card\"><h2>Monthly <em>budget</em></h2><p>Rent, food and travel for the month, "
        "with a "
        "note on anything unusual &amp; a link to <a "
        "href=\"#more\">details</a>.</p><ul><li>Rent<li>Food<li>Travel"
        "</ul><table><tr><td>1<td>2<td>3<tr><td>4<td>5<td>6</table><div><div><span>nested</span> "
        "text</div></div>"
        "</section>\n";
    std::string body;
    while (body.size() < bytes - 4096) body += card;
    return "<!DOCTYPE html><html><head><style>body{margin:0;font:14px system-ui}.card{padding:8px;border:1px "
           "solid #ccc}@media (max-width:600px){.card{padding:4px}}</style></head><body>" +
           body + "<script>" + minified_script(2048) + "</script></body></html>";
}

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
    const auto depth = static_cast<std::size_t>(state.range(0));
    std::string script;
    for (std::size_t i = 0; i < depth; ++i) script += "f([{a:";
    script += "1";
    for (std::size_t i = 0; i < depth; ++i) script += "}])";
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_script(script, ""));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FormatNestedBrackets)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The same without line breaks: one line out, so only the pairing and the stack are measured.
void BM_FormatNestedParentheses(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    const std::string script = std::string(depth, '(') + "x" + std::string(depth, ')');
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_script(script, ""));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FormatNestedParentheses)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

std::size_t laid_out_size(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    return size;
}

// The hostile script shapes, 1 MB each.
std::string hostile_script(int shape) {
    switch (shape) {
        case 0:  // a "/" that might start a regular expression whose line never ends it
            return repeated("(/[", 1 << 20);
        case 1:  // nested braces, each on a line of its own
            return repeated("{\n", 1 << 19) + repeated("}\n", 1 << 19);
        default:  // nested blocks of statements on one line
            return repeated("{a;", 3 << 18) + repeated("}", 1 << 18);
    }
}

void BM_FormatHostileScript1MB(benchmark::State& state) {
    const std::string script = hostile_script(static_cast<int>(state.range(0)));
    std::size_t out = 0;
    for (auto _ : state) {
        const auto lines = brelin::pretty::format_script(script, "    ");
        out = laid_out_size(lines);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
    state.counters["out_per_in"] = static_cast<double>(out) / static_cast<double>(script.size());
}
BENCHMARK(BM_FormatHostileScript1MB)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_FormatHostilePage1MB(benchmark::State& state) {
    const auto shape = static_cast<int>(state.range(0));
    const std::string page =
        shape < 3 ? "<!DOCTYPE html><html><body><script>" + hostile_script(shape) + "</script></body></html>"
                  : repeated("<div>", 1 << 20);  // elements past the nesting limit
    std::size_t out = 0;
    for (auto _ : state) {
        out = brelin::pretty::format_html_source(page).size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["out_per_in"] = static_cast<double>(out) / static_cast<double>(page.size());
}
BENCHMARK(BM_FormatHostilePage1MB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_FormatNestedTags(benchmark::State& state) {
    std::string source;
    for (int i = 0; i < 100000; ++i) source += "<div><span>";
    for (auto _ : state) benchmark::DoNotOptimize(brelin::pretty::format_html_source(source));
}
BENCHMARK(BM_FormatNestedTags)->Unit(benchmark::kMillisecond);

}  // namespace
