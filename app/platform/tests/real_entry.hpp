#pragma once
// The program's real IPC entry for web-view tests: the runtime, a library in memory, the application state
// with the session token "the-token", and the dispatcher of every command. The runtime stops when it goes.

#include <memory>

#include "app/ipc/ipc_entry.hpp"
#include "app/state.hpp"
#include "core/async/runtime.hpp"
#include "core/config.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {

struct RealEntry {
    std::unique_ptr<Runtime> runtime = Runtime::start();
    std::unique_ptr<AppState> app;
    std::unique_ptr<Dispatcher> dispatcher;

    RealEntry() {
        auto library = open_sqlite_store(":memory:");
        if (library) app = std::make_unique<AppState>("the-token", Config{}, *library, nullptr);
        if (auto made = make_dispatcher(*runtime)) dispatcher = std::move(*made);
    }
    RealEntry(const RealEntry&) = delete;
    RealEntry& operator=(const RealEntry&) = delete;
    ~RealEntry() { runtime->stop(); }

    bool ready() const { return app != nullptr && dispatcher != nullptr; }
    void call(IpcRequest request, IpcReply reply) {
        ipc_entry(*dispatcher, app.get(), std::move(request), std::move(reply));
    }
};

}  // namespace brelin
