// A desktop widget's call through the IPC entry (desktop_widget_call from "deskwidget-1": the key and the
// window, the session check, the kind's consent rule, the page check and the operation of a fake service
// that needs no approval; target under 100 µs), and the two state files' readers on a list of 100 widgets.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/commands/registrars.hpp"
#include "app/desktop_widgets/desktop_widgets.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "base/ids.hpp"
#include "bench/app_home.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Windows that open at once on one 1920 × 1080 monitor.
class InstantWindows final : public WidgetWindows {
  public:
    // Makes no window: it hands `place` a made-up screen with its one monitor also the primary,
    // and gives back the rectangle `place` chose, or none, as the window's place.
    std::expected<std::optional<Rect>, std::string> open(
        const WidgetWindowSpec&, std::function<std::optional<Rect>(const ScreenLayout&)> place) override {
        ScreenLayout screen;
        screen.monitors = {{0, 0, 1920, 1080}};
        screen.primary = ScreenLayout::Primary{1, {0, 0, 1920, 1080}};
        return place(screen);
    }
    std::expected<void, std::string> show(const std::string&) override { return {}; }
    std::expected<void, std::string> focus(const std::string&) override { return {}; }
    std::expected<void, std::string> set_pinned(const std::string&, bool) override { return {}; }
    void destroy(const std::string&) override {}
    std::optional<bool> main_window_visible() override { return true; }
};

// A whole app around one open widget, built once per benchmark run. The order in the constructor
// matters: the services are filled before the commands are registered from them, and the widget is
// open before it can be asked for a key. Each `.value()` throws if its step failed, so no call is
// timed on a half-built app.
struct WidgetApp : bench::AppHome {
    std::shared_ptr<DesktopWidgets> widgets = std::make_shared<DesktopWidgets>();
    WidgetApp() {
        state->connector_tools =
            std::make_shared<testing::FakeConnectorTools>(std::vector<testing::FakeConnector>{
                {"apps", "App library", {{"apps_list", "Read the app library"}}, true, ""}});
        state->services.desktop_widgets = widgets;
        widgets->configure({home / "desktop-widgets.json", home / "app-windows.json"},
                           std::make_shared<InstantWindows>());
        app = store->insert_app("a clock", "Clock", std::string(20 * 1024, 'x'), "", "", "").value();
        label = open_desktop_widget(*state, app, std::nullopt, false, false).value();
        // The key from `hello` and the label together identify the widget; the caller they give
        // names the task under which the page is registered, and `set_page` ties that page to the
        // label.
        key = widgets->hello(label).value().key;
        auto caller = widgets->identify(label, key).value();
        widgets->set_page(label, state->widget_pages.register_widget_page(caller.task, "<p>clock</p>"));
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        // The work runs at once on the calling thread, so the figure holds no hop to another
        // thread.
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }
    ~WidgetApp() {
        // `state->services` shares this object, so dropping our pointer would not clear it. It is
        // given empty paths and no windows while the state and the home folder still exist, as the
        // base is destroyed after this body.
        widgets->configure({}, nullptr);
        dispatcher.reset();
    }

    std::unique_ptr<Dispatcher> dispatcher;
    std::int64_t app = 0;
    std::string label, key;
};

void BM_DesktopWidgetCall(benchmark::State& run) {
    WidgetApp widget;
    // Built once, outside the timed loop. The key is pasted in unescaped, so it must hold no
    // character that JSON would escape.
    const std::string body =
        R"({"key":")" + widget.key +
        R"(","method":"connector","args":{"tool":"apps_list","args":{"query":"clock"}},"language":"en"})";
    for (auto _ : run) {
        bool ok = false;
        // The callback writes to a local of this round and `ok` is read right after, so the answer
        // has to come before `ipc_entry` returns.
        ipc_entry(*widget.dispatcher, widget.state.get(),
                  IpcRequest{"desktop_widget_call", body, {}, widget.label, "app://localhost"},
                  [&ok](IpcAnswer answer) { ok = answer.has_value(); });
        if (!ok) run.SkipWithError("the call failed");
    }
}
BENCHMARK(BM_DesktopWidgetCall)->Unit(benchmark::kMicrosecond);

void BM_ReadDesktopWidgetsFile(benchmark::State& run) {
    std::vector<SavedWidget> widgets;
    // Ids run from 1 to 100, and the flag is true for i = 0, 3, ... 99, which is 34 of them.
    for (std::uint64_t i = 0; i < 100; ++i) widgets.push_back({i + 1, Rect{10, 20, 420, 600}, i % 3 == 0});
    const std::string text = desktop_widgets_text(widgets);
    for (auto _ : run) benchmark::DoNotOptimize(parse_desktop_widgets(text));
}
BENCHMARK(BM_ReadDesktopWidgetsFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
