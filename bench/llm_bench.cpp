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
    // The quotes inside the page are escaped twice, once for C++ and once for JSON, so the stream
    // carries \" and the event stays valid JSON.
    const std::string delta =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
        "\"input_json_delta\",\"partial_json\":\"<div class=\\\"card\\\"><h2>Today</h2><p>Three tasks "
        "left</p>\"}}\n\n";
    while (out.size() < bytes) out += delta;
    // The stream ends after a whole delta and has no closing events. That is enough here, where
    // only the framing is timed and no reader waits for an end.
    return out;
}

void BM_SseParseRecordedStream(benchmark::State& state) {
    const std::string stream = recorded_anthropic_stream(4 * 1024 * 1024);
    const std::size_t piece = static_cast<std::size_t>(state.range(0));
    // Kept across iterations so that its storage can be reused, while the buffer below is new each
    // time and starts with no leftover text.
    std::vector<brelin::llm::SseEvent> events;
    for (auto _ : state) {
        brelin::llm::SseBuffer buffer;
        // The cuts ignore event borders, so a piece usually ends inside an event and the buffer
        // has to carry its beginning over to the next call.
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
        // The number after the 250,000 letters makes each picture differ from the others, so no
        // two can share one reference.
        page += "<section><h2>Photo</h2><img src=\"data:image/png;base64," + picture + std::to_string(i) +
                "\"></section>\n";
    }
    return page;
}

void BM_StubImageUrls10MB(benchmark::State& state) {
    const std::string page = page_with_pictures();
    for (auto _ : state) {
        // New for every iteration, so that each one meets all forty pictures for the first time.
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
    // Stubbed once outside the timed loop. This call also fills `refs`, which the restoring needs
    // to put the pictures back.
    const std::string stubbed = *brelin::llm::stub_image_urls(page, refs);
    for (auto _ : state) {
        auto restored = brelin::llm::restore_image_refs(stubbed, refs);
        benchmark::DoNotOptimize(restored);
    }
    // Counts the full page that comes out, not the much shorter stubbed text that goes in, so the
    // rate compares with that of the stubbing.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RestoreImageRefs10MB)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One streamed chunk from its arrival to the sink's Text event: SSE framing, the JSON of the event, the
// reader, the sink. No batching: every chunk is handled on its own.
void BM_ChunkToTextEvent(benchmark::State& state) {
    // The blank line at the end completes the event, so each parse below yields it at once and
    // leaves nothing waiting in the buffer.
    const std::string chunk =
        "data: "
        "{\"id\":\"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG\",\"object\":\"chat.completion.chunk\",\"created\":"
        "1741569952,\"model\":\"gpt-4.1-2025-04-14\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Here "
        "is the "
        "next piece of the answer, \"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
    // Never reset, so the counter reports the total over all iterations. With one Text event per
    // chunk it equals the iteration count, which shows that the sink was really reached.
    std::size_t texts = 0;
    const brelin::llm::StreamSink sink = [&](const brelin::llm::StreamEvent& event) {
        if (event.get_if<brelin::llm::StreamEvent::Text>() != nullptr) ++texts;
    };
    // One reader takes the chunks of all iterations, as if they belonged to a single very long
    // answer.
    brelin::llm::ChatReader reader(sink, false);
    brelin::llm::SseBuffer buffer;
    std::vector<brelin::llm::SseEvent> events;
    for (auto _ : state) {
        (void)brelin::llm::parse_sse_events(buffer, chunk, events);
        for (const auto& e : events) benchmark::DoNotOptimize(reader.handle_event(e.data));
    }
    state.counters["text_events"] = static_cast<double>(texts);
}
BENCHMARK(BM_ChunkToTextEvent)->Unit(benchmark::kMicrosecond);

// A 2 MB tool input (an app's page) streamed in 4 KB pieces, each reported to the sink with the whole input
// so far; the sink looks at the view's size only, as the page's progress does.
void BM_StreamedToolInput2MB(benchmark::State& state) {
    // The letter needs no JSON escape, so 512 pieces of 4,096 bytes give an input of exactly 2
    // MiB.
    const std::string piece(4096, 'a');
    // Opens the tool block at index 0, to which every delta below refers.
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
        // A delta event is 4,225 bytes long (4,096 of input and 129 around it) and a step is
        // 4,296, so the cut moves 71 bytes further into the events each time and now and then one
        // call completes two.
        for (std::size_t at = 0; at < body.size(); at += 4096 + 200) {
            (void)brelin::llm::parse_sse_events(buffer, std::string_view(body).substr(at, 4096 + 200),
                                                events);
            for (const auto& e : events) benchmark::DoNotOptimize(reader.handle(e.data));
        }
        // The body has no closing events, so finish() is what ends the answer. Its cost is part of
        // the timing, and a reader that has finished is not used again: the next iteration makes
        // its own.
        auto answer = reader.finish().value();
        benchmark::DoNotOptimize(answer);
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_StreamedToolInput2MB)->Unit(benchmark::kMillisecond);

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The client's whole path on a delta-heavy stream, and the latency of a streamed piece over loopback.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/llm/model_call.hpp"
#include "core/llm/responses.hpp"

namespace {

// About 4 MB of one wire's hot delta events, one piece of an app's page in each.
std::string delta_stream(int wire) {
    const std::string piece = "<div class=\\\"card\\\"><h2>Today</h2><p>Three tasks left</p></div>";
    std::string event;
    // 0 is Anthropic Messages, 1 chat completions and any other number the Responses stream. The
    // benchmark below picks its reader and label by the same numbers, so the three places must
    // change together.
    if (wire == 0) {
        event =
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{"
            "\"type\":\"input_json_delta\",\"partial_json\":\"" +
            piece + "\"}}\n\n";
    } else if (wire == 1) {
        event =
            "data: {\"id\":\"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG\",\"object\":\"chat.completion.chunk\","
            "\"created\":1741569952,\"model\":\"gpt-4.1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
            "\"" +
            piece + "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    } else {
        event =
            "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":"
            "\"msg_67c9fdcf37fc8190ba82116e33fb28c5\",\"output_index\":0,\"content_index\":0,\"delta\":\"" +
            piece + "\",\"sequence_number\":12}\n\n";
    }
    std::string out;
    // Only this wire needs an opening event: its deltas continue block 0, which has to be known as
    // a tool call first.
    if (wire == 0) {
        out =
            "event: content_block_start\ndata: "
            "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
            "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"render_ui\",\"input\":{}}}\n\n";
    }
    while (out.size() < 4 * 1024 * 1024) out += event;
    return out;
}

// SSE framing, the JSON of each event and the wire's reader, fed in 16 KiB pieces as curl hands them over.
void BM_ClientPathDeltaStream(benchmark::State& state) {
    const int wire = static_cast<int>(state.range(0));
    const std::string stream = delta_stream(wire);
    std::size_t seen = 0;
    const brelin::llm::StreamSink sink = [&](const brelin::llm::StreamEvent& event) {
        // A Text event brings only the new piece, so the sizes are added up; a ToolInput event
        // brings the whole input so far, so its size replaces the last one.
        if (const auto* text = event.get_if<brelin::llm::StreamEvent::Text>()) seen += text->text.size();
        if (const auto* input = event.get_if<brelin::llm::StreamEvent::ToolInput>())
            seen = input->input.size();
    };
    for (auto _ : state) {
        // All three readers are made for each iteration though only one is fed, so this small cost
        // is the same for every wire.
        brelin::llm::AnthropicReader anthropic(sink);
        brelin::llm::ChatReader chat(sink, false);
        brelin::llm::ResponsesReader responses(sink);
        brelin::llm::SseBuffer buffer;
        std::vector<brelin::llm::SseEvent> events;
        for (std::size_t at = 0; at < stream.size(); at += 16384) {
            (void)brelin::llm::parse_sse_events(buffer, std::string_view(stream).substr(at, 16384), events);
            for (const auto& e : events) {
                if (wire == 0) {
                    benchmark::DoNotOptimize(anthropic.handle(e.data));
                } else if (wire == 1) {
                    benchmark::DoNotOptimize(chat.handle_event(e.data));
                } else {
                    benchmark::DoNotOptimize(responses.handle_event(e.data));
                }
            }
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetLabel(wire == 0 ? "anthropic input_json_delta" : wire == 1 ? "chat content" : "responses text");
}
BENCHMARK(BM_ClientPathDeltaStream)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

constexpr int kStreams = 10;
constexpr int kStreamEvents = 100;
using StreamClock = std::chrono::steady_clock;

// A loopback provider for ten streams at once, each sending an event every 2 ms whose text is the server's
// clock at the write.
struct TimestampServer {
    TimestampServer() {
        // A stream holds its worker thread for at least 200 ms (100 events, 2 ms apart). With
        // fewer threads than streams some would wait for a free one, so the pool has four to
        // spare.
        server.new_task_queue = [] { return new httplib::ThreadPool(kStreams + 4); };
        // As the providers' front servers do: each event leaves at once, not held back for the last one's
        // ACK.
        server.set_tcp_nodelay(true);
        // Matches any path, so the model client's route and the plain "/" of the socket benchmark
        // reach the same handler.
        server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < kStreamEvents; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    // Read after the sleep and just before the write, so the 2 ms pause is not
                    // counted. Reader and server share a process, so their steady clock readings
                    // can be subtracted.
                    const auto now = StreamClock::now().time_since_epoch().count();
                    const std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                                              std::to_string(now) + "\"},\"finish_reason\":null}]}\n\n";
                    // A failed write means that the client has gone; returning false gives up the
                    // response.
                    if (!sink.write(event.data(), event.size())) return false;
                }
                const std::string end =
                    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                    "data: [DONE]\n\n";
                sink.write(end.data(), end.size());
                // Marks the chunked body as complete. Without it httplib would call this provider
                // again and the events would start over.
                sink.done();
                return true;
            });
        });
        // Binding comes before the thread starts, so `port` is known by the time the constructor
        // returns.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, hence a thread of its own. The
        // constructor then waits for the server to run, so no benchmark connects too early.
        listener = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TimestampServer() {
        // Stopping makes the listening call return, and only then can the join end. Destroying the
        // thread unjoined would terminate the program.
        server.stop();
        listener.join();
    }

    httplib::Server server;
    int port = 0;
    std::thread listener;
};

void report_latencies(benchmark::State& state, std::vector<double> latencies_us) {
    std::sort(latencies_us.begin(), latencies_us.end());
    auto at = [&](double q) {
        // The rank is cut down to a whole index: of 3,000 values, p99 is number 2,969 counted from
        // 0 (0.99 * 2,999 = 2,969.01). The empty case is apart because size() - 1 would wrap
        // around.
        return latencies_us.empty() ? 0.0
                                    : latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))];
    };
    state.counters["events"] = static_cast<double>(latencies_us.size());
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
}

// Ten streams at once over loopback, from the server's write to the sink's Text event. Two runtime threads,
// as on a small machine.
void BM_TenStreamsWriteToTextEvent(benchmark::State& state) {
    // Declared first and so destroyed last: the client and the runtime are gone before the server
    // is stopped.
    TimestampServer server;
    auto runtime = brelin::Runtime::start({.io_threads = 2, .blocking_threads = 2});
    auto client = *brelin::http::Client::open({.loop = &runtime->io()});
    // The runtime has two I/O threads, so sinks of different streams may run at the same moment
    // and share the vector.
    std::mutex mutex;
    std::vector<double> latencies_us;
    const brelin::llm::StreamSink sink = [&](const brelin::llm::StreamEvent& event) {
        // The clock is read before anything else, so that neither parsing the number nor waiting
        // for the lock adds to the latency.
        const auto now = StreamClock::now().time_since_epoch().count();
        if (const auto* text = event.get_if<brelin::llm::StreamEvent::Text>()) {
            const auto sent = std::stoll(std::string(text->text));
            std::lock_guard lock(mutex);
            // Steady clock ticks are nanoseconds in the usual Linux standard libraries, so a
            // difference of 85,000 is recorded as 85 microseconds.
            latencies_us.push_back(static_cast<double>(now - sent) / 1000.0);
        }
    };
    brelin::llm::ModelConnection connection;
    connection.provider = brelin::llm::ProviderKind::Local;
    connection.base_url = "http://127.0.0.1:" + std::to_string(server.port);
    connection.model = "bench";
    connection.client = client;
    const brelin::llm::ModelRequest request{"", {}, {}, 100, false};
    for (auto _ : state) {
        std::vector<brelin::TaskHandle> tasks;
        // The coroutine keeps references, not copies. They stay valid because connection, request
        // and sink live outside the loop and every task is waited for before the iteration ends.
        // The lambda captures nothing, so the coroutine does not depend on the closure either.
        auto one = [](const brelin::llm::ModelConnection& c, const brelin::llm::ModelRequest& r,
                      const brelin::llm::StreamSink& s) -> asio::awaitable<void> {
            // The answer is dropped, so a call that fails shows only in the "events" counter,
            // which is 3,000 when all streams arrive whole (3 iterations of 10 streams with 100
            // events).
            auto answer = co_await brelin::llm::stream_model_call(c, r, s);
            (void)answer;
        };
        for (int i = 0; i < kStreams; ++i) tasks.push_back(runtime->spawn(one(connection, request, sink)));
        for (auto& t : tasks) t.wait();
    }
    report_latencies(state, std::move(latencies_us));
}
// Real time is reported because the work happens on other threads while this one mostly waits; its
// own CPU time would say little.
BENCHMARK(BM_TenStreamsWriteToTextEvent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under that figure on the machine at hand: the same server read by ten plain blocking sockets,
// one thread each, no HTTP client, event loop or JSON. What the client adds is the difference.
void BM_TenStreamsWriteToSocketRead(benchmark::State& state) {
    TimestampServer server;
    std::mutex mutex;
    std::vector<double> latencies_us;
    auto read_stream = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            // A reader that cannot connect adds no latencies, which shows as a lower "events"
            // counter.
            return;
        }
        // The length matches the two bytes of "{}". "Connection: close" makes the server close
        // after its answer, and that is what ends the reading loop below.
        const std::string request =
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(fd, request.data(), request.size(), 0);
        std::string pending;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // Taken once per read, before any searching, so events that arrive together share one
            // arrival time.
            const auto now = StreamClock::now().time_since_epoch().count();
            pending.append(buffer, static_cast<std::size_t>(n));
            constexpr std::string_view kMark = "\"content\":\"";
            // The chunk framing is not decoded: searching for the mark steps over it. The closing
            // event has an empty delta and no mark, so it is not counted.
            for (std::size_t at = pending.find(kMark); at != std::string::npos; at = pending.find(kMark)) {
                const std::size_t digits = at + kMark.size();
                const std::size_t end = pending.find('"', digits);
                // The number is cut off by the end of this read. Nothing is erased, so the mark is
                // found again when the rest has arrived.
                if (end == std::string::npos) break;
                const auto sent = std::stoll(pending.substr(digits, end - digits));
                {
                    std::lock_guard lock(mutex);
                    latencies_us.push_back(static_cast<double>(now - sent) / 1000.0);
                }
                // Drops everything up to the closing quote, so the same mark is not counted twice
                // and `pending` stays short.
                pending.erase(0, end);
            }
        }
        ::close(fd);
    };
    for (auto _ : state) {
        std::vector<std::thread> readers;
        // Each thread gets its own copy of the lambda, but the captures are references, so all ten
        // fill the same vector under the same mutex.
        for (int i = 0; i < kStreams; ++i) readers.emplace_back(read_stream);
        for (auto& reader : readers) reader.join();
    }
    report_latencies(state, std::move(latencies_us));
}
// The same iterations and clock as the benchmark above, so that the two sets of figures can be
// compared directly.
BENCHMARK(BM_TenStreamsWriteToSocketRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
