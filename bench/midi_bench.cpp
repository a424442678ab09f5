// MIDI: an immediate send through the in-memory port layer (target under 50 µs), how late the scheduler lets
// messages leave with 4096 queued (p99 under 2 ms after due), and refreshing a list of 32 ports (under 1 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <thread>

#include "app/midi/sessions.hpp"
#include "app/midi/tests/fake_port_layer.hpp"

namespace brelin {
namespace {

using Clock = std::chrono::steady_clock;

// `midi` is a reference, so it must live until the coroutine has finished; the client's name is
// taken by value and kept in the coroutine's frame.
asio::awaitable<void> grant(Midi& midi, std::string client) {
    MidiCaller caller{client, "main", 1, client};
    (void)co_await midi.handle_call(caller, "midi_access", Json::object());
}

// Events are dropped and every approval is granted at once, so neither a window nor a person's
// answer enters the figures.
std::shared_ptr<Midi> midi_over(std::shared_ptr<testing::FakePortLayer> layer) {
    MidiServices services;
    services.layer = std::move(layer);
    services.emit = [](const std::string&, std::string_view, std::string) {};
    services.approve = [](ApprovalAsker, SysOp) -> asio::awaitable<bool> { co_return true; };
    return std::make_shared<Midi>(std::move(services));
}

void BM_MidiImmediateSend(benchmark::State& state) {
    auto layer = std::make_shared<testing::FakePortLayer>();
    layer->plug(PortDirection::output, "synth");
    auto midi = midi_over(layer);
    asio::io_context io;
    asio::co_spawn(io, grant(*midi, "t1:1"), asio::detached);
    // Returns once the grant has finished, since nothing else keeps `io` busy. Access is therefore
    // settled before the port is opened.
    io.run();
    (void)midi->open_port("t1:1", "out:synth");
    const Json args = Json::parse(R"({"id":"out:synth","data":[144,60,100]})");
    std::size_t sent = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(midi->send("t1:1", args));
        // The fake layer keeps what was sent, so the record is emptied every 100,000 sends to
        // bound its memory; spread over that many sends the cost hardly shows.
        if (++sent % 100000 == 0) layer->forget_sent();
    }
}
BENCHMARK(BM_MidiImmediateSend);

void BM_MidiSchedulerLateness(benchmark::State& state) {
    testing::FakePortLayer layer;
    layer.plug(PortDirection::output, "synth");
    for (auto _ : state) {
        layer.forget_sent();
        auto output =
            std::make_shared<OutputConnection>(std::move(layer.open_output({"synth", "synth"}).value()));
        OutputScheduler scheduler;
        // The first message is due 20 ms from now, which leaves time to fill the queue before
        // anything has to leave.
        const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
        std::vector<Clock::time_point> due;
        // 7919 shares no factor with 200000, so no two messages get the same offset. The offsets
        // wrap: message 25 is due at 197,975 µs and message 26 at 5,894 µs, ahead of message 1 at
        // 7,919 µs.
        for (std::uint64_t i = 0; i < kMaxWaitingMessages; ++i) {
            // Spread over 200 ms, in an order other than their due order.
            due.push_back(start + std::chrono::microseconds((i * 7919) % 200000));
            (void)scheduler.queue({{144, static_cast<std::uint8_t>(i % 128), 100}, due.back(), output, i});
        }
        // Polling every 5 ms does not blur the result, because lateness is taken from the time
        // stored with each sent message.
        while (layer.sent_count() < kMaxWaitingMessages)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Pairs the nth message sent with the nth due time. Lateness is thus measured by rank, not
        // by message identity, and is negative for one that leaves early.
        std::sort(due.begin(), due.end());
        std::vector<double> late;
        const auto sent = layer.sent();
        for (std::size_t i = 0; i < sent.size(); ++i)
            late.push_back(std::chrono::duration<double, std::micro>(sent[i].at - due[i]).count());
        // Percentiles are read by position: of 4096 values the median is at index 2048 and p99 at
        // index 4055.
        std::sort(late.begin(), late.end());
        state.counters["p50_late_us"] = late[late.size() / 2];
        state.counters["p99_late_us"] = late[late.size() * 99 / 100];
        state.counters["max_late_us"] = late.back();
    }
}
// One pass already yields thousands of samples, and a further one would overwrite the counters.
// Real time is used because this thread mostly sleeps.
BENCHMARK(BM_MidiSchedulerLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MidiRefreshPorts(benchmark::State& state) {
    auto layer = std::make_shared<testing::FakePortLayer>();
    for (int i = 0; i < 16; ++i) {
        layer->plug(PortDirection::input, "USB MIDI Interface " + std::to_string(i) + ":0");
        layer->plug(PortDirection::output, "USB MIDI Interface " + std::to_string(i) + ":1");
    }
    auto midi = midi_over(layer);
    // The ports stay the same, 16 inputs and 16 outputs, so each refresh meets an unchanged list.
    for (auto _ : state) benchmark::DoNotOptimize(midi->refresh_ports());
}
BENCHMARK(BM_MidiRefreshPorts);

}  // namespace
}  // namespace brelin
