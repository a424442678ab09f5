// Building every built-in tool definition and writing it as a request would (target: under 0.5 ms).

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "core/tools/catalogue.hpp"

namespace {

void BM_BuildAndSerialiseAllToolDefinitions(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<brelin::llm::ToolDef> all = brelin::tools::tool_definitions();
        all.push_back(brelin::tools::render_openui_tool());
        for (auto& def : brelin::tools::citation_tool_definitions()) all.push_back(std::move(def));
        for (auto& def : brelin::tools::invite_tool_definitions()) all.push_back(std::move(def));
        std::size_t bytes = 0;
        for (const auto& def : all) {
            brelin::Json wire = brelin::Json::object();
            wire["name"] = def.name;
            wire["description"] = def.description;
            wire["input_schema"] = def.parameters;
            if (def.eager_input) wire["eager_input_streaming"] = true;
            bytes += brelin::to_json_text(wire).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_BuildAndSerialiseAllToolDefinitions)->Unit(benchmark::kMicrosecond);

}  // namespace
