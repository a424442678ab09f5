#pragma once
// The fixture of the library and versions command tests: a real library file, the real dispatcher with the
// recording screen fake and a runtime (so the commands that put an app back on screen run as they do in the
// program), a Store that can be swapped for a wrapper, and a task whose lock a test holds as a running turn.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands/registrars.hpp"
#include "app/state/state.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/fake_screen.hpp"
#include "app/tests/test_app.hpp"
#include "core/async/runtime.hpp"

namespace brelin::testing {

class LibraryFixture : public ::testing::Test {
  protected:
    explicit LibraryFixture(TestApp::Options options = {}) : app(std::move(options)) { rebuild(); }

    // The dispatcher again over the state's services (after the state or its Store changed).
    void rebuild() {
        app.dispatcher.reset();
        app.state->services.screen = screen;
        app.state->services.runtime = runtime.get();
        CommandRegistry registry;
        register_all_commands(registry, app.state->services);
        auto made = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
        EXPECT_TRUE(made) << (made ? "" : made.error());
        app.dispatcher = std::move(*made);
    }

    // The same library behind a wrapper that records calls and can refuse the paged and brief listings.
    std::shared_ptr<CountingStore> wrap_store() {
        auto counting = std::make_shared<CountingStore>(app.store);
        app.state = std::make_unique<AppState>(std::string(kTestToken), Config{}, counting, app.server);
        rebuild();
        return counting;
    }

    // Calls a command and waits for its answer, which may come from another thread.
    IpcAnswer call(std::string name, OrderedJson args = OrderedJson::object()) {
        auto answer = app.call_later(std::move(name), std::move(args));
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return answer.get();
    }
    // The answer parsed with its key order, or a text that names the error.
    OrderedJson json(const IpcAnswer& answer) {
        if (!answer) return OrderedJson("error: " + answer.error());
        return parse_json_ordered(*answer).value();
    }
    static IpcAnswer error(std::string_view text) { return std::unexpected(std::string(text)); }

    // A new app with its first version; its id.
    std::int64_t insert(const std::string& prompt, const std::string& title,
                        const std::string& html = "<p>x") {
        auto id = app.store->insert_app(prompt, title, html, "anthropic", "model-1", "");
        EXPECT_TRUE(id) << (id ? "" : id.error().text());
        return id.value_or(0);
    }
    // A timer app ("a timer" and `chain_rest` as its request) with `count` versions whose pages are "<p>1",
    // "<p>2", …, open in task 1; its id.
    std::int64_t timer_app(int count, const std::string& chain_rest = "") {
        const std::int64_t id = insert("a timer" + chain_rest, "Timer", "<p>1");
        for (int n = 2; n <= count; ++n)
            EXPECT_TRUE(app.store->update_app(id, "version " + std::to_string(n), "<p>" + std::to_string(n),
                                              "anthropic", "model-1"));
        open_in_task(1, id);
        return id;
    }
    // The row id of version `number` of an app.
    std::int64_t row_of(std::int64_t app_id, std::int64_t number) {
        auto row = app.store->version_row(app_id, number);
        EXPECT_TRUE(row);
        return row.value_or(0);
    }
    void sql(std::string_view statement, Params params = {}) {
        auto done = app.store->lock_store_for_owner()->execute(statement, std::move(params));
        EXPECT_TRUE(done) << (done ? "" : done.error().text());
    }

    std::shared_ptr<TaskState> task(std::uint64_t number) { return task_state(*app.state, number); }
    // Makes `app_id` the app open in the task.
    void open_in_task(std::uint64_t number, std::int64_t app_id) {
        auto entry = task(number);
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held);
        entry->conversation(*held).current_app = CurrentApp{app_id, "App"};
    }
    std::optional<CurrentApp> current_app(std::uint64_t number) {
        auto entry = task(number);
        auto held = entry->task_lock.try_lock();
        EXPECT_TRUE(held);
        return held ? entry->conversation(*held).current_app : std::nullopt;
    }
    // The text of the last "agent://done" the page was sent.
    std::string last_note() {
        auto events = screen->events();
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "agent://done") return it->payload["text"].get<std::string>();
        return "(no note)";
    }

    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    TestApp app;
};

// An object of keys and values, for arguments.
inline OrderedJson object(std::initializer_list<std::pair<const char*, OrderedJson>> entries) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : entries) out[key] = value;
    return out;
}

}  // namespace brelin::testing
