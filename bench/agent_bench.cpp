// The turn's hot paths outside the model: fitting a long conversation to the context window, the stream sink
// under text events and a long streamed interface input, and a first request's opening over a large library.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/agent/model_calls.hpp"
#include "app/agent/stream_sink.hpp"
#include "app/agent/turn_input.hpp"
#include "app/agent/turn_record.hpp"
#include "app/agent/turn_task.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "core/agent/fit.hpp"
#include "core/async/runtime.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// 400 messages of about 3 MB in all: requests, answers, pages written with render_ui and their results.
std::vector<llm::ChatMessage> long_conversation() {
    std::vector<llm::ChatMessage> messages;
    const std::string page(25'000, 'p');
    for (int i = 0; i < 100; ++i) {
        const std::string id = "call_" + std::to_string(i);
        messages.push_back(
            {llm::MessageRole::User, {llm::AnswerBlock::text("change the colours " + std::to_string(i))}});
        messages.push_back(
            {llm::MessageRole::Assistant,
             {llm::AnswerBlock::tool_call({id, "render_ui", {{"title", "Board"}, {"html", page}}})}});
        messages.push_back({llm::MessageRole::User, {llm::AnswerBlock::tool_result({id, "Shown.", false})}});
        messages.push_back({llm::MessageRole::Assistant, {llm::AnswerBlock::text(std::string(4'500, 'a'))}});
    }
    return messages;
}

void BM_FitConversationThatFits(benchmark::State& state) {
    const std::vector<llm::ChatMessage> messages = long_conversation();
    for (auto _ : state)
        benchmark::DoNotOptimize(agent::fit_conversation(messages, 4'000'000, 5'000, false, nullptr));
}
BENCHMARK(BM_FitConversationThatFits)->Unit(benchmark::kMillisecond);

void BM_FitConversationThatMustBeCut(benchmark::State& state) {
    const std::vector<llm::ChatMessage> messages = long_conversation();
    for (auto _ : state)
        benchmark::DoNotOptimize(agent::fit_conversation(messages, 200'000, 5'000, false, nullptr));
}
BENCHMARK(BM_FitConversationThatMustBeCut)->Unit(benchmark::kMillisecond);

struct BenchLibrary {
    BenchLibrary() : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        ::setenv("MOXALT_NO_KEYCHAIN", "1", 1);
        store = open_sqlite_store((home / "library.sqlite").string()).value();
        Config config;
        config.provider = "local";
        config.providers["local"].model = "llama3";
        state = std::make_unique<AppState>("token", std::move(config), store, nullptr);
    }
    ~BenchLibrary() {
        state.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    std::filesystem::path home;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
};

// Text events as fast as a model streams them; items processed are events.
void BM_SinkTextEvents(benchmark::State& state) {
    BenchLibrary library;
    TurnRecorder record(*library.state, 1, false);
    const llm::StreamEvent event{llm::StreamEvent::Text{"a few words "}};
    for (auto _ : state) turn_stream_sink(record, event);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SinkTextEvents);

// A 200 KB OpenUI program streamed in 4,000 pieces: the sink's whole time for the call.
void BM_SinkLongInterfaceInput(benchmark::State& state) {
    BenchLibrary library;
    std::string input = R"({"title": "Dashboard", "code": ")";
    const std::size_t prefix = input.size();
    input += std::string(200'000, 'x');
    for (auto _ : state) {
        TurnRecorder record(*library.state, 1, false);
        turn_stream_sink(record, {llm::StreamEvent::ToolStarted{"render_openui"}});
        for (std::size_t piece = 1; piece <= 4000; ++piece)
            turn_stream_sink(record,
                             {llm::StreamEvent::ToolInput{
                                 "render_openui", std::string_view(input).substr(0, prefix + piece * 50)}});
    }
}
BENCHMARK(BM_SinkLongInterfaceInput)->Unit(benchmark::kMillisecond);

// A model that answers at once, so that a turn's time is what happens outside the model.
class InstantModel : public ModelCalls {
  public:
    asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(
        const llm::ModelConnection&, const llm::ModelRequest&, const llm::StreamSink& sink) override {
        sink({llm::StreamEvent::Text{"Done."}});
        co_return llm::ModelAnswer{llm::StopReason::end_turn(), {llm::AnswerBlock::text("Done.")}, {}};
    }
};

// A first request's whole turn over 2,000 saved apps of 20-30 KB, every built-in tool and the compact prompt;
// the model answers at once and no clarifier is set up.
void BM_FirstRequestOutsideTheModel(benchmark::State& state) {
    BenchLibrary library;
    for (int i = 0; i < 2000; ++i) {
        const std::string page(20'000 + (i % 10) * 1'000, static_cast<char>('a' + i % 26));
        (void)library.store->insert_app("a tracker for habit number " + std::to_string(i),
                                        "Habit " + std::to_string(i), page, "local", "llama3", "en");
    }
    auto runtime = Runtime::start({2, 2});
    library.state->services.runtime = runtime.get();
    library.state->services.model_calls = std::make_shared<InstantModel>();
    std::uint64_t task = 0;
    for (auto _ : state) {
        TurnInput input;
        input.text = input.text_copy = "a kanban board for my garden chores";
        input.language = "en";
        TaskHandle turn =
            runtime->spawn(run_turn_task(*library.state, task_state(*library.state, ++task), input));
        turn.wait_for(std::chrono::seconds(30));
    }
    runtime->stop();
}
BENCHMARK(BM_FirstRequestOutsideTheModel)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace brelin
