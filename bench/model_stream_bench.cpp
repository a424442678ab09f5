// A streamed answer end to end over loopback: the provider's bytes through the program's HTTP client, the
// server-sent events, the wire's reader and the program's debug log, into the events a turn receives; in
// each framing a provider uses. Target: 200 MB/s in every framing on the program's path.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports.hpp"
#include "app/diagnostics/shell_debug_sink.hpp"
#include "bench/figures.hpp"
#include "core/async/runtime.hpp"
#include "core/debug_sink.hpp"
#include "core/http/client.hpp"
#include "core/llm/model_call.hpp"

namespace {

enum class Framing { Chunked, Length, Queued };

// One piece of an app's page per event, as a model writes it.
constexpr std::string_view kPiece = "<div class=\\\"card\\\"><h2>Today</h2><p>Three tasks left</p></div>";

// A whole answer of about `bytes` on the Anthropic wire (text deltas) or the Chat Completions wire.
std::string answer_stream(bool anthropic, std::size_t bytes) {
    std::string out, event, end;
    if (anthropic) {
        out =
            "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
            "\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude-sonnet-4-6\",\"usage\":{"
            "\"input_tokens\":472,\"output_tokens\":2}}}\n\n"
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
            "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
        event =
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{"
            "\"type\":\"text_delta\",\"text\":\"" +
            std::string(kPiece) + "\"}}\n\n";
        end =
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
            "\"stop_sequence\":null},\"usage\":{\"output_tokens\":89}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    } else {
        event =
            "data: {\"id\":\"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG\",\"object\":\"chat.completion.chunk\","
            "\"created\":1741569952,\"model\":\"gpt-4.1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
            "\"" +
            std::string(kPiece) + "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
        end =
            "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    }
    while (out.size() < bytes) out += event;
    return out + end;
}

// The provider: the answer chunked in 16 KiB writes, or whole with its Content-Length.
struct ProviderServer {
    ProviderServer(std::string body, Framing framing) : body(std::move(body)) {
        server.set_tcp_nodelay(true);
        server.Post(".*", [this, framing](const httplib::Request&, httplib::Response& res) {
            if (framing != Framing::Chunked) {
                // Sent from where it lies, with its Content-Length: a copy of the whole answer per request
                // would be this test server's own work (48 MB of fresh memory before the first byte), timed
                // as if it were the client's.
                res.set_content_provider(
                    this->body.size(), "text/event-stream",
                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        return sink.write(this->body.data() + offset, length);
                    });
                return;
            }
            res.set_chunked_content_provider(
                "text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                    for (std::size_t at = 0; at < this->body.size(); at += 16384) {
                        const std::size_t n = std::min<std::size_t>(16384, this->body.size() - at);
                        if (!sink.write(this->body.data() + at, n)) return false;
                    }
                    sink.done();
                    return true;
                });
        });
        port = server.bind_to_any_port("127.0.0.1");
        listener = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ProviderServer() {
        server.stop();
        listener.join();
    }

    std::string body;
    httplib::Server server;
    int port = 0;
    std::thread listener;
};

// The program's debug log as the set-up step leaves it (active, the debug window closed): every event
// becomes a record of the backlog.
class NoDebugWindow final : public brelin::DebugWindows {
  public:
    bool has_window(std::string_view) override { return false; }
    void emit(std::string_view, std::string_view, const brelin::OrderedJson&) override {}
};

brelin::DebugLog& active_debug_log() {
    static brelin::DebugLog log;
    log.activate(std::make_shared<NoDebugWindow>());
    return log;
}

std::shared_ptr<brelin::DebugSink> program_debug_log() {
    static brelin::ErrorReporter reporter(active_debug_log());
    return std::make_shared<brelin::ShellDebugSink>(active_debug_log(), reporter, std::nullopt);
}

// The program's sink as it recorded a streamed event before: a tree of the record's fields, then its text.
// For comparison only.
class TreeRecordingSink final : public brelin::DebugSink {
  public:
    void event(std::string_view, const nlohmann::json&) override {}
    std::uint64_t request(std::string_view, std::string_view, std::string_view,
                          const nlohmann::json&) override {
        return active_debug_log().next_request_id();
    }
    void sse(std::uint64_t request_id, std::string_view event, std::string_view data) override {
        brelin::Json record = brelin::Json::object();
        record["id"] = request_id;
        record["event"] = event;
        record["data"] = data;
        active_debug_log().emit("sse", std::move(record));
    }
    void report(std::string_view, std::string_view, std::string_view) override {}
};

const char* framing_name(Framing framing) {
    return framing == Framing::Chunked  ? "chunked"
           : framing == Framing::Length ? "content-length"
                                        : "queued past 8 MB";
}

constexpr double kTargetMBps = 200;

// One answer of the server through `connection`, as the program streams it; the seconds the client took, or
// none with `failure` set.
std::optional<double> stream_once(brelin::Runtime& runtime, const brelin::llm::ModelConnection& connection,
                                  Framing framing, std::string& failure) {
    const brelin::llm::ModelRequest request{"", {}, {}, 100, false};
    std::size_t text_bytes = 0;
    bool first = true;
    const brelin::llm::StreamSink sink = [&](const brelin::llm::StreamEvent& event) {
        if (const auto* text = event.get_if<brelin::llm::StreamEvent::Text>()) {
            if (first && framing == Framing::Queued)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            first = false;
            text_bytes += text->text.size();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    auto call = [&]() -> asio::awaitable<void> {
        auto answer = co_await brelin::llm::stream_model_call(connection, request, sink);
        if (!answer) failure = answer.error();
    };
    runtime.spawn(call()).wait();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(text_bytes);
    if (!failure.empty()) return std::nullopt;
    // The reader's late start is not the client's time.
    if (framing == Framing::Queued) took -= std::chrono::milliseconds(200);
    return took.count();
}

// Args: the wire (0 Anthropic, 1 Chat Completions) and the framing. "Queued": a 48 MB answer whose reader
// starts 200 ms late, so the whole body waits queued (the client holds at most 8 MB) while it is read.
// The time is the program's own path: its debug log records every event, as the program always does. Each
// iteration also streams the answer without a debug sink (the floor), taking turns at which goes first, so
// that the ratio of the two comes from the same moments of the machine.
void BM_ModelStreamOverLoopback(benchmark::State& state) {
    const bool anthropic = state.range(0) == 0;
    const auto framing = static_cast<Framing>(state.range(1));
    const std::size_t size = framing == Framing::Queued ? 48u << 20 : 8u << 20;
    ProviderServer server(answer_stream(anthropic, size), framing);
    auto runtime = brelin::Runtime::start({.io_threads = 2, .blocking_threads = 2});
    auto client = *brelin::http::Client::open({.loop = &runtime->io()});
    brelin::llm::ModelConnection floor;
    floor.provider = anthropic ? brelin::llm::ProviderKind::Anthropic : brelin::llm::ProviderKind::Local;
    floor.base_url = "http://127.0.0.1:" + std::to_string(server.port);
    floor.model = anthropic ? "claude-sonnet-4-6" : "bench";
    floor.api_key = "sk-bench-0123456789abcdefghijklmnopqrstuvwxyz";
    floor.client = client;
    brelin::llm::ModelConnection program = floor;
    program.debug = program_debug_log();
    if (state.range(2) == 1) program.debug = std::make_shared<TreeRecordingSink>();
    std::string failure;
    // One answer through each first, untimed: the process's first answer pays for memory it maps for the
    // first time (the queue, the answer's text, the backlog), and would fall on whichever went first.
    for (const auto* warm : {&program, &floor}) {
        if (!stream_once(*runtime, *warm, framing, failure)) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    double program_seconds = 0, floor_seconds = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        std::optional<double> mine, bare;
        if (round++ % 2 == 0) {
            mine = stream_once(*runtime, program, framing, failure);
            if (mine) bare = stream_once(*runtime, floor, framing, failure);
        } else {
            bare = stream_once(*runtime, floor, framing, failure);
            if (bare) mine = stream_once(*runtime, program, framing, failure);
        }
        if (!mine || !bare) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(*mine);
        program_seconds += *mine;
        floor_seconds += *bare;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(server.body.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double mbps = program_seconds > 0 ? bytes / program_seconds / (1 << 20) : 0;
    state.counters["floor_MB/s"] = floor_seconds > 0 ? bytes / floor_seconds / (1 << 20) : 0;
    state.counters["of_floor"] = program_seconds > 0 ? floor_seconds / program_seconds : 0;
    const double load = brelin::bench::load_now();
    std::string label = std::string(anthropic ? "anthropic " : "chat ") + framing_name(framing);
    if (state.range(2) == 1) {
        label += ", recording each event as a tree first (as before), for comparison";
    } else {
        char verdict[160];
        std::snprintf(verdict, sizeof verdict, ", the program's path: target >= %.0f MB/s %s (load %.1f)",
                      kTargetMBps,
                      brelin::bench::verdict(brelin::bench::busy_machine(load), mbps >= kTargetMBps), load);
        label += verdict;
    }
    state.SetLabel(label);
}
BENCHMARK(BM_ModelStreamOverLoopback)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
