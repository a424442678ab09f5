// Model-provider hot paths: reading a streamed answer and keeping large pictures out of a conversation.

#include <benchmark/benchmark.h>

#include <string>

#include "core/llm/anthropic.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/sse.hpp"
#include "core/llm/stubs.hpp"

namespace {

// An Anthropic Messages stream as the provider sends it: one text delta per event, about 200 bytes each.
std::string recorded_anthropic_stream(std::size_t bytes) {
    std::string out =
        "event: message_start\ndata: "
        "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
        "\"role\":\"assistant\",\"content\":[],\"model\":\"claude-sonnet-4-6\",\"usage\":{\"input_tokens\":"
        "472,"
        "\"output_tokens\":2}}}\n\n";
    const std::string delta =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
        "\"input_json_delta\",\"partial_json\":\"<div class=\\\"card\\\"><h2>Today</h2><p>Three tasks "
        "left</p>\"}}\n\n";
    while (out.size() < bytes) out += delta;
    return out;
}

void BM_SseParseRecordedStream(benchmark::State& state) {
    const std::string stream = recorded_anthropic_stream(4 * 1024 * 1024);
    const std::size_t piece = static_cast<std::size_t>(state.range(0));
    std::vector<brelin::llm::SseEvent> events;
    for (auto _ : state) {
        brelin::llm::SseBuffer buffer;
        events.clear();
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto ok =
                brelin::llm::parse_sse_events(buffer, std::string_view(stream).substr(at, piece), events);
            benchmark::DoNotOptimize(ok);
        }
        benchmark::DoNotOptimize(events.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
// Pieces as curl hands them over (16 KiB) and as small network reads (1 KiB).
BENCHMARK(BM_SseParseRecordedStream)->Arg(16384)->Arg(1024)->Unit(benchmark::kMillisecond);

// A 10 MB page with forty embedded pictures of 250 KB each: stubbing, then restoring.
std::string page_with_pictures() {
    std::string page;
    const std::string picture(250 * 1000, 'Q');
    for (int i = 0; i < 40; ++i) {
        page += "<section><h2>Photo</h2><img src=\"data:image/png;base64," + picture + std::to_string(i) +
                "\"></section>\n";
    }
    return page;
}

void BM_StubImageUrls10MB(benchmark::State& state) {
    const std::string page = page_with_pictures();
    for (auto _ : state) {
        brelin::llm::ImageRefs refs;
        auto stubbed = brelin::llm::stub_image_urls(page, refs);
        benchmark::DoNotOptimize(stubbed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_StubImageUrls10MB)->Unit(benchmark::kMillisecond);

void BM_RestoreImageRefs10MB(benchmark::State& state) {
    const std::string page = page_with_pictures();
    brelin::llm::ImageRefs refs;
    const std::string stubbed = *brelin::llm::stub_image_urls(page, refs);
    for (auto _ : state) {
        auto restored = brelin::llm::restore_image_refs(stubbed, refs);
        benchmark::DoNotOptimize(restored);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RestoreImageRefs10MB)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One streamed chunk from its arrival to the sink's Text event: SSE framing, the JSON of the event, the
// reader, the sink. No batching: every chunk is handled on its own.
void BM_ChunkToTextEvent(benchmark::State& state) {
    const std::string chunk =
        "data: "
        "{\"id\":\"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG\",\"object\":\"chat.completion.chunk\",\"created\":"
        "1741569952,\"model\":\"gpt-4.1-2025-04-14\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Here "
        "is the "
        "next piece of the answer, \"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
    std::size_t texts = 0;
    const brelin::llm::StreamSink sink = [&](const brelin::llm::StreamEvent& event) {
        if (event.get_if<brelin::llm::StreamEvent::Text>() != nullptr) ++texts;
    };
    brelin::llm::ChatReader reader(sink, false);
    brelin::llm::SseBuffer buffer;
    std::vector<brelin::llm::SseEvent> events;
    for (auto _ : state) {
        events.clear();
        (void)brelin::llm::parse_sse_events(buffer, chunk, events);
        for (const auto& e : events) benchmark::DoNotOptimize(reader.handle_event(e.data));
    }
    state.counters["text_events"] = static_cast<double>(texts);
}
BENCHMARK(BM_ChunkToTextEvent)->Unit(benchmark::kMicrosecond);

// A 2 MB tool input (an app's page) streamed in 4 KB pieces, each reported to the sink with the whole input
// so far; the sink looks at the view's size only, as the page's progress does.
void BM_StreamedToolInput2MB(benchmark::State& state) {
    const std::string piece(4096, 'a');
    std::string body =
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
        "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"render_ui\",\"input\":{}}}\n\n";
    for (int i = 0; i < 512; ++i) {
        body +=
            "event: content_block_delta\ndata: "
            "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
            "\"input_json_delta\",\"partial_json\":\"" +
            piece + "\"}}\n\n";
    }
    for (auto _ : state) {
        std::size_t seen = 0;
        const brelin::llm::StreamSink sink = [&](const brelin::llm::StreamEvent& event) {
            if (const auto* input = event.get_if<brelin::llm::StreamEvent::ToolInput>())
                seen = input->input.size();
        };
        brelin::llm::AnthropicReader reader(sink);
        brelin::llm::SseBuffer buffer;
        std::vector<brelin::llm::SseEvent> events;
        for (std::size_t at = 0; at < body.size(); at += 4096 + 200) {
            events.clear();
            (void)brelin::llm::parse_sse_events(buffer, std::string_view(body).substr(at, 4096 + 200),
                                                events);
            for (const auto& e : events) benchmark::DoNotOptimize(reader.handle(e.data));
        }
        auto answer = reader.finish().value();
        benchmark::DoNotOptimize(answer);
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_StreamedToolInput2MB)->Unit(benchmark::kMillisecond);

}  // namespace
