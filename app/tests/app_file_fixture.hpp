#pragma once
// A command test app with a recording screen and scripted file dialogs, its commands registered with both.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "app/tests/fake_screen.hpp"
#include "app/tests/scripted_dialogs.hpp"
#include "app/tests/test_app.hpp"
#include "core/async/answer_slot.hpp"
#include "core/async/runtime.hpp"

namespace brelin::testing {

struct AppFileApp : TestApp {
    AppFileApp() : AppFileApp(Options{}) {}
    explicit AppFileApp(Options options) : TestApp(std::move(options)) {
        state->services.screen = screen;
        state->services.dialogs = dialogs;
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        auto made = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
        EXPECT_TRUE(made.has_value());
        dispatcher = std::move(*made);
    }

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Gives the task an open app and a first request, as a turn would leave them.
    void open(std::uint64_t task, std::int64_t app, std::string first_request = "") {
        auto entry = task_state(*state, task);
        auto held = entry->task_lock.try_lock();
        Conversation& conversation = entry->conversation(*held);
        if (app != 0) conversation.current_app = CurrentApp{app, "as shown"};
        if (!first_request.empty()) conversation.requests = {std::move(first_request)};
    }

    // Keeps a turn of the task running until the returned slot is answered.
    std::shared_ptr<AnswerSlot<bool>> start_turn(std::uint64_t task) {
        if (!runtime) runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
        auto release = std::make_shared<AnswerSlot<bool>>();
        task_state(*state, task)
            ->turn.set(runtime->spawn([](std::shared_ptr<AnswerSlot<bool>> go) -> asio::awaitable<void> {
                co_await go->wait();
            }(release)));
        return release;
    }

    std::int64_t apps() { return *store->count_apps(); }

    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<ScriptedDialogService> dialogs = std::make_shared<ScriptedDialogService>();
    std::unique_ptr<Runtime> runtime;
};

}  // namespace brelin::testing
