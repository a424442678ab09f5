#pragma once
// A running application for turn tests: the command-test application with a real runtime, the turn services
// the program installs, a desktop shell that records the page's events, the screen over an in-memory page
// store, and a scripted model in place of the providers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "app/agent/agent_windows.hpp"
#include "app/agent/model_calls.hpp"
#include "app/agent/reopen_app.hpp"
#include "app/agent/turn_services.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/events.hpp"
#include "app/state/screen_services.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/fake_screen.hpp"
#include "app/tests/test_app.hpp"
#include "core/async/runtime.hpp"

namespace brelin::testing {

// One event as the page received it.
struct PageEvent {
    std::string window;
    std::string name;
    OrderedJson payload;
};

// Records every event; a test waits for the one it expects.
class RecordingDesktop : public DesktopShell {
  public:
    void emit(std::string window_label, std::string event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back(
            {std::move(window_label), std::move(event), parse_json_ordered(payload_json).value()});
        changed_.notify_all();
    }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}

    std::vector<PageEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<PageEvent> named(std::string_view name) {
        std::vector<PageEvent> found;
        for (PageEvent& event : events())
            if (event.name == name) found.push_back(std::move(event));
        return found;
    }
    // The first event of that name, waiting up to five seconds for it.
    std::optional<PageEvent> wait_for(std::string_view name) {
        std::unique_lock lock(mutex_);
        std::optional<PageEvent> found;
        changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const PageEvent& event : events_)
                if (event.name == name) return (found = event), true;
            return false;
        });
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PageEvent> events_;
};

// The screen seam with the app frames' page store kept in memory (the recording fake's), and everything else
// the agent's own: events reach the desktop shell, windows are placed, announced and saved, saved apps reopen
// as the program reopens them. A test double until app frames come into the build.
class MemoryPageScreen : public FakeScreen {
  public:
    explicit MemoryPageScreen(AppState& state) : state_(state) {}

    void emit_task_event(std::uint64_t task, std::string_view event, OrderedJson payload) override {
        brelin::emit_task_event(state_, task, event, std::move(payload));
    }
    std::expected<bool, std::string> place_app_window(AppState& state, std::uint64_t task, Windows& windows,
                                                      std::uint32_t n, Window record,
                                                      std::optional<Place> place) override {
        return brelin::place_app_window(state, task, windows, n, std::move(record), place);
    }
    void emit_split(std::uint64_t task, const Windows& windows, std::uint32_t n) override {
        brelin::emit_split(state_, task, windows, n);
    }
    void save_windows(AppState& state, const Conversation& conversation) override {
        brelin::save_windows(state, conversation);
    }
    void show_reopened_app(AppState& state, std::uint64_t task, Conversation& conversation, CachedApp app,
                           const std::string& request, const std::string& note) override {
        brelin::show_reopened_app(state, task, conversation, std::move(app), request, note);
    }
    std::expected<void, std::string> open_app_in_window(AppState& state, std::uint64_t task,
                                                        Conversation& conversation, CachedApp app,
                                                        std::uint32_t n, const std::string& request,
                                                        bool shell) override {
        return brelin::open_app_in_window(state, task, conversation, std::move(app), n, request, shell);
    }

    // The page registered under `id`, or empty.
    std::string page(std::string_view id) { return find_widget_page(id).value_or(""); }

  private:
    AppState& state_;
};

// One model call as the script plays it: stream events, then the answer or a failure text; or a wait that
// only a cancel ends.
struct ScriptedCall {
    struct Thinking {};
    struct ToolStart {
        std::string name;
    };
    struct ToolInput {
        std::string name;
        std::string input;
    };
    using Piece = std::variant<std::string, Thinking, ToolStart, ToolInput>;

    std::vector<Piece> pieces;
    std::expected<llm::ModelAnswer, std::string> result;
    bool wait_for_cancel = false;

    static ScriptedCall answer(std::string text, llm::Usage usage = {}) {
        ScriptedCall call;
        call.pieces.push_back(text);
        call.result = llm::ModelAnswer{llm::StopReason::end_turn(), {llm::AnswerBlock::text(text)}, usage};
        return call;
    }
    static ScriptedCall stop(llm::StopReason stop, std::string text = {}) {
        ScriptedCall call;
        call.result = llm::ModelAnswer{std::move(stop), {llm::AnswerBlock::text(std::move(text))}, {}};
        return call;
    }
    static ScriptedCall failure(std::string text) {
        ScriptedCall call;
        call.result = std::unexpected(std::move(text));
        return call;
    }
    // An answer that calls tools.
    static ScriptedCall tools(std::vector<llm::ToolCall> calls, llm::Usage usage = {}) {
        ScriptedCall call;
        std::vector<llm::AnswerBlock> blocks;
        for (llm::ToolCall& tool : calls) {
            call.pieces.push_back(ToolStart{tool.name});
            blocks.push_back(llm::AnswerBlock::tool_call(std::move(tool)));
        }
        call.result = llm::ModelAnswer{llm::StopReason::tool_use(), std::move(blocks), usage};
        return call;
    }
    static ScriptedCall hang(llm::Usage usage_so_far = {}) {
        ScriptedCall call;
        call.pieces.push_back(std::string("Let me think"));
        call.wait_for_cancel = true;
        call.result = llm::ModelAnswer{llm::StopReason::end_turn(), {}, usage_so_far};
        return call;
    }
};

// What one call was asked.
struct RecordedCall {
    std::string system;
    std::vector<llm::ChatMessage> messages;
    std::vector<std::string> tools;
    std::uint32_t max_tokens = 0;
};

// Plays one script per call, in order, and records each request.
class ScriptedModel : public ModelCalls {
  public:
    // Every call as asked, in order.
    std::vector<RecordedCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void push(ScriptedCall call) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(call));
    }
    std::vector<std::vector<llm::ChatMessage>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` calls have started (up to five seconds).
    bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return started_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= count; });
    }

    asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(
        const llm::ModelConnection&, const llm::ModelRequest& request, const llm::StreamSink& sink) override {
        ScriptedCall call;
        {
            std::lock_guard lock(mutex_);
            requests_.emplace_back(request.messages.begin(), request.messages.end());
            RecordedCall recorded{std::string(request.system), requests_.back(), {}, request.max_tokens};
            for (const llm::ToolDef& tool : request.tools) recorded.tools.push_back(tool.name);
            calls_.push_back(std::move(recorded));
            if (script_.empty()) {
                call = ScriptedCall::failure("no scripted answer left");
            } else {
                call = std::move(script_.front());
                script_.pop_front();
            }
            started_.notify_all();
        }
        for (const ScriptedCall::Piece& piece : call.pieces) {
            if (const auto* text = std::get_if<std::string>(&piece)) sink({llm::StreamEvent::Text{*text}});
            if (std::holds_alternative<ScriptedCall::Thinking>(piece)) sink({llm::StreamEvent::Thinking{}});
            if (const auto* tool = std::get_if<ScriptedCall::ToolStart>(&piece))
                sink({llm::StreamEvent::ToolStarted{tool->name}});
            if (const auto* input = std::get_if<ScriptedCall::ToolInput>(&piece))
                sink({llm::StreamEvent::ToolInput{input->name, input->input}});
        }
        if (call.wait_for_cancel) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return call.result;
    }

  private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::deque<ScriptedCall> script_;
    std::vector<std::vector<llm::ChatMessage>> requests_;
    std::vector<RecordedCall> calls_;
};

inline Config local_model_config() {
    Config config;
    config.provider = "local";
    config.providers["local"].model = "llama3";
    return config;
}

// The options of an application on the local model whose library is behind a CountingStore, which `counting`
// receives (it records each call's thread).
inline TestApp::Options counting_store_options(std::shared_ptr<CountingStore>& counting) {
    TestApp::Options options{.config = local_model_config()};
    options.wrap_store = [&counting](std::shared_ptr<Store> library) {
        counting = std::make_shared<CountingStore>(std::move(library));
        return counting;
    };
    return options;
}

class TurnApp {
  public:
    // `server_library`: the library is on a server, whose fake session the test signs in and out.
    explicit TurnApp(Config config = local_model_config(), bool server_library = false)
        : TurnApp(TestApp::Options{server_library, std::move(config)}) {}
    explicit TurnApp(TestApp::Options options) : app(std::move(options)) {
        runtime = Runtime::start({kEventLoopThreads, 2});
        AppServices& services = app.state->services;
        install_turn_services(services);
        services.runtime = runtime.get();
        services.desktop = desktop;
        services.model_calls = model;
        screen = std::make_shared<MemoryPageScreen>(*app.state);
        services.screen = screen;
    }
    ~TurnApp() {
        if (runtime) runtime->stop();
        forget_tasks();
        // As in the program: the state (its HTTP client posts its farewell to the runtime's loop) goes
        // while the runtime still exists.
        app.dispatcher.reset();
        app.state.reset();
    }

    // A task's turn keeps an executor of the runtime: the application lets go of its tasks before the
    // runtime ends (a turn still suspended then keeps its task until the runtime drops it).
    void forget_tasks() {
        std::map<std::uint64_t, std::shared_ptr<TaskState>> tasks;
        std::swap(tasks, *app.state->tasks.lock());
    }

    Answer call(std::string command, OrderedJson args = OrderedJson::object()) {
        return app.call_with_token(std::move(command), std::move(args));
    }

    // Calls a command that may answer later, waiting up to five seconds for its answer.
    IpcAnswer call_and_wait(std::string command, OrderedJson args) {
        args["token"] = std::string(kTestToken);
        auto answered = std::make_shared<std::promise<IpcAnswer>>();
        auto once = std::make_shared<std::once_flag>();
        IpcReply reply = [answered, once](IpcAnswer answer) {
            std::call_once(*once, [&] { answered->set_value(std::move(answer)); });
        };
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{std::move(command), to_json_text(args), {}, "main", "app://localhost"},
                  std::move(reply));
        auto future = answered->get_future();
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            return std::unexpected(std::string("no answer in time"));
        return future.get();
    }

    // The threads of the runtime's event loop: one job on each, every one held until all have started.
    std::set<std::thread::id> event_loop_threads() {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::latch started(kEventLoopThreads), finished(kEventLoopThreads);
        for (unsigned i = 0; i < kEventLoopThreads; ++i)
            asio::post(runtime->io(), [&] {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                started.arrive_and_wait();
                finished.count_down();
            });
        finished.wait();
        return threads;
    }

    // The task's running turn, if one is stored.
    std::optional<TaskHandle> turn_of(std::uint64_t task) { return task_state(*app.state, task)->turn.get(); }

    // Waits until the task's stored turn has ended.
    bool wait_turn_end(std::uint64_t task) {
        std::optional<TaskHandle> turn = turn_of(task);
        return !turn || turn->wait_for(std::chrono::seconds(5));
    }

    // The turns table as a second connection reads it from the library file.
    struct TurnRow {
        std::string outcome;
        std::string model;
        std::int64_t steps = 0;
        std::int64_t input_tokens = 0;
        std::int64_t duration_ms = 0;
        std::optional<std::int64_t> prompt_id;
        std::optional<std::int64_t> first_token_ms;
        std::optional<std::string> system_prompt;
        std::optional<std::string> prompt_hash;
        std::optional<std::string> tools_offered;
        std::string source;
        std::int64_t tool_calls = 0;
        std::int64_t output_tokens = 0;
        std::optional<std::string> tools_granted;
        std::optional<std::string> tool_requests;
        std::int64_t wait_ms = 0;
        std::optional<std::string> tools_called;
    };
    std::vector<TurnRow> turn_rows() {
        std::vector<TurnRow> rows;
        sqlite3* db = nullptr;
        const std::string file = (app.dir.path() / "home" / "library.sqlite").string();
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            ADD_FAILURE() << "library file did not open";
            return rows;
        }
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(
            db,
            "SELECT outcome, model, steps, input_tokens, duration_ms, prompt_id, first_token_ms, "
            "system_prompt, "
            "prompt_hash, tools_offered, source, tool_calls, output_tokens, tools_granted, tool_requests, "
            "wait_ms, "
            "tools_called FROM turns ORDER BY id",
            -1, &statement, nullptr);
        auto text = [&](int column) -> std::optional<std::string> {
            if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
            return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        };
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            TurnRow row;
            row.outcome = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            row.model = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            row.steps = sqlite3_column_int64(statement, 2);
            row.input_tokens = sqlite3_column_int64(statement, 3);
            row.duration_ms = sqlite3_column_int64(statement, 4);
            if (sqlite3_column_type(statement, 5) != SQLITE_NULL)
                row.prompt_id = sqlite3_column_int64(statement, 5);
            if (sqlite3_column_type(statement, 6) != SQLITE_NULL)
                row.first_token_ms = sqlite3_column_int64(statement, 6);
            row.system_prompt = text(7);
            row.prompt_hash = text(8);
            row.tools_offered = text(9);
            row.source = text(10).value_or("");
            row.tool_calls = sqlite3_column_int64(statement, 11);
            row.output_tokens = sqlite3_column_int64(statement, 12);
            row.tools_granted = text(13);
            row.tool_requests = text(14);
            row.wait_ms = sqlite3_column_int64(statement, 15);
            row.tools_called = text(16);
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    static constexpr unsigned kEventLoopThreads = 2;
    TestApp app;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<MemoryPageScreen> screen;
    std::unique_ptr<Runtime> runtime;
};

inline OrderedJson send_args(std::uint64_t task, std::string text) {
    OrderedJson args = OrderedJson::object();
    args["task"] = task;
    args["text"] = std::move(text);
    args["widgetErrors"] = OrderedJson::array();
    return args;
}

}  // namespace brelin::testing
