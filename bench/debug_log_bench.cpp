// DebugLog::emit as the model clients call it for every streamed event, with no debug window open and no peek
// (target: under 5 µs): one record built and copied into the full backlog, nothing written out.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/diagnostics/debug_log.hpp"

namespace {

struct NoWindows final : brelin::DebugWindows {
    bool has_window(std::string_view) override { return false; }
    void emit(std::string_view, std::string_view, const brelin::OrderedJson&) override {}
};

void BM_DebugEmitSseWithoutWindow(benchmark::State& state) {
    brelin::DebugLog log;
    log.activate(std::make_shared<NoWindows>());
    const std::string data =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})";
    // A full backlog, so each record also pushes out the oldest.
    for (std::size_t i = 0; i < brelin::kDebugBacklogRecords; ++i)
        log.emit("sse", brelin::Json{{"id", 1}, {"event", "content_block_delta"}, {"data", data}});
    for (auto _ : state) {
        brelin::Json record = {{"id", 1}, {"event", "content_block_delta"}, {"data", data}};
        log.emit("sse", std::move(record));
    }
}
BENCHMARK(BM_DebugEmitSseWithoutWindow);

// The same as a stream records it (DebugLog::emit_sse, kept as it came): one record per event of an answer,
// tens of thousands a second, so its cost is counted in nanoseconds against the stream's own reading.
void BM_DebugEmitStreamedEvent(benchmark::State& state) {
    brelin::DebugLog log;
    log.activate(std::make_shared<NoWindows>());
    const std::string data =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"<div class=\"card\">)"
        R"(<h2>Today</h2><p>Three tasks left</p></div>"}})";
    for (std::size_t i = 0; i < brelin::kDebugBacklogRecords; ++i)
        log.emit_sse(1, "content_block_delta", data);
    for (auto _ : state) log.emit_sse(1, "content_block_delta", data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_DebugEmitStreamedEvent);

}  // namespace
