// A task event of 10 KB without placeholders through the ordered queue of task events (target under 20 µs,
// no lock taken), and one with a placeholder restored on the queue's strand up to the window.

#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/events.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/state/state.hpp"
#include "bench/app_home.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {

// Counts what reaches the window.
class CountingDesktop final : public DesktopShell {
  public:
    void emit(std::string, std::string, std::string payload_json) override {
        bytes.fetch_add(payload_json.size(), std::memory_order_relaxed);
        sent.fetch_add(1, std::memory_order_release);
    }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}

    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> bytes{0};
};

struct EventsApp : bench::AppHome {
    EventsApp() : runtime(Runtime::start()) {
        desktop = std::make_shared<CountingDesktop>();
        state->services.desktop = desktop;
        state->services.runtime = runtime.get();
        state->services.task_events = std::make_shared<TaskEventQueue>(runtime->ordered_strand());
        // No connection has privacy on; the service is there so that a placeholder takes the queue's road.
        install_privacy(*state, nullptr);
    }
    ~EventsApp() { runtime->stop(); }

    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<CountingDesktop> desktop;
};

// A render event as a turn sends it: the page and a few short fields.
OrderedJson render_payload(std::string page) {
    OrderedJson payload = OrderedJson::object();
    payload["id"] = "w1";
    payload["title"] = "Clock";
    payload["html"] = std::move(page);
    payload["rendered"] = true;
    return payload;
}

void BM_EmitTaskEvent10KbPlain(benchmark::State& run) {
    EventsApp app;
    std::string page = "<p>";
    while (page.size() < 10 * 1024) page += "The quick brown fox jumps over the lazy dog. ";
    const OrderedJson payload = render_payload(page);
    for (auto _ : run) emit_task_event(*app.state, 7, "agent://render", payload);
    if (app.desktop->sent.load() != static_cast<std::size_t>(run.iterations()))
        run.SkipWithError("an event without placeholders waited in the queue");
}
BENCHMARK(BM_EmitTaskEvent10KbPlain)->Unit(benchmark::kMicrosecond);

// With a placeholder of a form the store does not know (no privacy file): the cost of the hop through the
// queue's strand, up to the window.
void BM_EmitTaskEventThroughTheQueue(benchmark::State& run) {
    EventsApp app;
    const OrderedJson payload = render_payload("<p>For [name-0000abcd], with love.</p>");
    for (auto _ : run) {
        const std::size_t before = app.desktop->sent.load(std::memory_order_acquire);
        emit_task_event(*app.state, 7, "agent://render", payload);
        while (app.desktop->sent.load(std::memory_order_acquire) == before) {
        }
    }
}
BENCHMARK(BM_EmitTaskEventThroughTheQueue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
