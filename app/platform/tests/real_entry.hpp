#pragma once
// The program's real IPC entry for web-view tests: the runtime, a library in memory, the application state
// with the session token "the-token", and the dispatcher of every command, the window commands included.
// Calls go through the program's lane to the runtime's ordered strand, as the program's do. The runtime stops
// when it goes.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/platform/web_views.hpp"
#include "app/startup/shutdown.hpp"
#include "app/state/state.hpp"
#include "core/async/runtime.hpp"
#include "core/config.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {

struct RealEntry {
    std::unique_ptr<Runtime> runtime = Runtime::start();
    std::unique_ptr<AppState> app;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<IpcLane> lane;
    // Every command called, in order: tests check what did or did not reach the back end.
    std::vector<std::string> commands;

    RealEntry() : RealEntry(Config{}) {}
    // With settings of the test's own, and the services the test gives the state before its commands are
    // registered (the commands that show apps are registered only with a screen).
    explicit RealEntry(Config config, const std::function<void(AppState&)>& prepare = {}) {
        auto library = open_sqlite_store(":memory:");
        if (library) app = std::make_unique<AppState>("the-token", std::move(config), *library, nullptr);
        if (!app) return;
        if (prepare) prepare(*app);
        auto made = make_dispatcher(*runtime, app->services, register_window_commands, post_to_main);
        if (!made) return;
        dispatcher = std::move(*made);
        lane = std::make_unique<IpcLane>(runtime->ordered_strand(), *dispatcher);
    }
    RealEntry(const RealEntry&) = delete;
    RealEntry& operator=(const RealEntry&) = delete;
    ~RealEntry() { shut_down_back_end(runtime.get(), dispatcher, app); }

    bool ready() const { return app != nullptr && dispatcher != nullptr; }
    void call(IpcRequest request, IpcReply reply) {
        commands.push_back(request.command);
        lane->deliver(app.get(), std::move(request), std::move(reply));
    }
    // Web views whose pages call this entry, made the program's own, as the shell does.
    std::expected<std::unique_ptr<WebViews>, std::string> make_views(const AssetStore& assets) {
        auto made = WebViews::make(
            assets, [this](IpcRequest r, IpcReply reply) { call(std::move(r), std::move(reply)); });
        if (made) app->services.web_views = made->get();
        return made;
    }
};

// The main window with the host page, at its own size and shown, as the shell makes it; none when it could
// not be made.
inline WebKitWebView* make_main_window(WebViews& views) {
    WindowSpec spec;
    spec.label = std::string(kMainWindow.label);
    spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
    spec.width = kMainWindow.width;
    spec.height = kMainWindow.height;
    spec.visible = true;
    if (!views.create(spec)) return nullptr;
    return views.view(kMainWindow.label);
}

}  // namespace brelin
