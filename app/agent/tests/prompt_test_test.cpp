#include "app/agent/prompt_test.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/tests/fake_screen.hpp"
#include "base/unicode.hpp"
#include "core/clarifier/client.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"
#include "core/openui/openui_page.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Gate;
using llm::testing::Reply;
using nlohmann::json;
using testing::FakeClarifier;

// The blank line ends the event. `dump()` writes line breaks inside strings as escapes, so a value
// fits on one data line whatever it contains.
std::string sse_data(const json& value) {
    return "data: " + value.dump() + "\n\n";
}

// `usage` stays null in the chunks that carry content; the one chunk that reports tokens passes it
// in.
json chunk(json choices, json usage = nullptr) {
    return {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1},
            {"model", "llama3"},  {"choices", std::move(choices)},     {"usage", std::move(usage)}};
}

// A Chat Completions stream that says a few words and calls one tool.
std::string chat_stream(const std::string& tool, const json& arguments) {
    std::string out;
    out += sse_data(chunk({{{"index", 0},
                            {"delta", {{"role", "assistant"}, {"content", "Here it is."}}},
                            {"finish_reason", nullptr}}}));
    // The arguments are a string holding JSON, not a nested object, hence the inner `dump()`. They
    // come whole in a single delta.
    out += sse_data(chunk({{{"index", 0},
                            {"delta",
                             {{"tool_calls",
                               {{{"index", 0},
                                 {"id", "call_1"},
                                 {"type", "function"},
                                 {"function", {{"name", tool}, {"arguments", arguments.dump()}}}}}}}},
                            {"finish_reason", nullptr}}}));
    out += sse_data(chunk({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}));
    // The token counts come in a chunk of their own with no choices, after the finish reason, so a
    // reader that stops at the finish reason would miss them. In this format `prompt_tokens`
    // includes the cached ones.
    out += sse_data(chunk(json::array(), {{"prompt_tokens", 812},
                                          {"completion_tokens", 61},
                                          {"prompt_tokens_details", {{"cached_tokens", 512}}}}));
    out += "data: [DONE]\n\n";
    return out;
}

// The event's name is sent twice, on the `event:` line and as `type` inside the data, so callers
// pass it in both places.
std::string anthropic_event(const std::string& name, const json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// An Anthropic Messages stream that calls render_openui.
std::string anthropic_openui_stream(const json& input) {
    std::string out;
    // Here the cached tokens are counted beside `input_tokens` and not within it. The report
    // therefore shows 472 as it stands, whereas the Chat Completions stream needs its cached part
    // taken off.
    out += anthropic_event(
        "message_start",
        {{"type", "message_start"},
         {"message",
          {{"id", "msg_1"},
           {"type", "message"},
           {"role", "assistant"},
           {"content", json::array()},
           {"model", "claude-sonnet-4-6"},
           {"stop_reason", nullptr},
           {"stop_sequence", nullptr},
           {"usage", {{"input_tokens", 472}, {"cache_read_input_tokens", 3000}, {"output_tokens", 2}}}}}});
    // A tool call opens with an empty input; the real one follows as JSON text in the delta. The
    // stream has no text block at all, which is what leaves `first_text_ms` null in the report.
    out += anthropic_event(
        "content_block_start",
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block",
          {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "render_openui"}, {"input", json::object()}}}});
    out += anthropic_event("content_block_delta",
                           {{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    out += anthropic_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    // This `tool_use` is what the report shows as the stop "ToolUse".
    out += anthropic_event("message_delta",
                           {{"type", "message_delta"},
                            {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 90}}}});
    out += anthropic_event("message_stop", {{"type", "message_stop"}});
    return out;
}

// Serves as the arguments of a `render_ui` call, and its two values are expected back as the
// side's app title and source.
const json kClockPage{{"title", "Clock"}, {"html", "<!doctype html><p>tick</p>"}};

// The report data inside the registered page.
json page_data(const std::string& page) {
    // Cuts out the text between the assignment and the start of the script's function. The end
    // mark contains a real line break, which cannot stand inside a JSON string, so a semicolon in
    // a prompt or a page does not end the data early.
    const std::string start = "const DATA = ";
    auto from = page.find(start) + start.size();
    return json::parse(page.substr(from, page.find(";\n(function", from) - from));
}

class PromptTestRunTest : public ::testing::Test {
  protected:
    // The fake server's address must be in the config before TurnApp is built from it, so `turns`
    // is made in the body and not among the initialisers.
    PromptTestRunTest() {
        Config config = testing::local_model_config();
        config.providers["local"].base_url = server.base_url();
        turns = std::make_unique<testing::TurnApp>(std::move(config));
        state().services.model_calls = nullptr;  // the providers' own clients, against the fake server
        // With the fake screen in place, the page the run registers can be looked up again by
        // `report()`.
        state().services.screen = screen;
        state().http = FakeClarifier::http();
    }
    AppState& state() { return *turns->app.state; }

    // Every run uses task 1, the request "a clock" and the language "de"; the tests vary the
    // connection, the prompt and whether the sides overlap.
    PromptTestRun run(llm::ModelConnection connection, std::string prompt, bool parallel) {
        return {std::move(connection), 1, std::move(prompt), parallel, "a clock", "de"};
    }
    llm::ModelConnection local() {
        return llm::testing::connection_to(server, llm::ProviderKind::Local, "llama3", std::nullopt);
    }
    // Runs a test to its end on the runtime.
    void run_to_end(PromptTestRun test) {
        // The time limit turns a hanging run into a failed test. `completed` is expected even when
        // a side's model call fails, because that error belongs in the report and does not fail
        // the task.
        auto handle = turns->runtime->spawn(run_prompt_test(state(), std::move(test)));
        ASSERT_TRUE(handle.wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(handle.outcome(), TaskOutcome::completed) << handle.failure();
    }
    // Waits for the render event, so it may be called while the run is still going. A function
    // that returns a value cannot use the ASSERT macros, so each missing piece is noted with
    // EXPECT and answered with null.
    json report() {
        auto render = turns->desktop->wait_for("agent://render");
        EXPECT_TRUE(render);
        if (!render) return nullptr;
        auto page = screen->find_widget_page(render->payload["id"].get<std::string>());
        EXPECT_TRUE(page);
        return page ? page_data(*page) : json(nullptr);
    }

    // Declared before `turns` so that the server and the screen exist when the app is built and
    // are still there while it is being destroyed.
    FakeProvider server;
    std::shared_ptr<testing::FakeScreen> screen = std::make_shared<testing::FakeScreen>();
    std::unique_ptr<testing::TurnApp> turns;
};

TEST_F(PromptTestRunTest, BothSidesRunAtOnceWithTheClarifierAndReport) {
    FakeClarifier clarifier;
    // The clarifier picks `render_ui`, which is why the automatic side is later expected to have
    // that tool and not `render_openui`.
    clarifier.answer(FakeClarifier::answer_json({{"shown_with", FakeClarifier::choice("render_ui", 0.9)}}));
    state().clarifier.set(clarifier.client());

    // Each stream waits at a gate that opens only once both calls arrived: sequential sides never get there.
    auto gate = std::make_shared<Gate>();
    server.on("POST", "/chat/completions",
              Reply::sse(chat_stream("render_ui", kClockPage)).pieces(64).hold_at(1, gate));
    auto handle = turns->runtime->spawn(run_prompt_test(state(), run(local(), "compact", true)));
    // The deadline lets a run with sequential sides fail on the count of requests instead of
    // looping for good. The count is checked with EXPECT, so the gate is opened either way and the
    // held streams can finish.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.requests().size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.requests().size(), 2u) << "the sides did not overlap";
    gate->open();
    ASSERT_TRUE(handle.wait_for(std::chrono::seconds(20)));

    auto render = turns->desktop->wait_for("agent://render");
    ASSERT_TRUE(render);
    EXPECT_EQ(render->payload["title"], "Prompt test");
    EXPECT_EQ(render->payload["task"], 1);
    auto done = turns->desktop->wait_for("agent://done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload["rendered"], true);

    const json data = report();
    EXPECT_EQ(data["request"], "a clock");
    EXPECT_EQ(data["prompt"], "Compact");
    EXPECT_EQ(data["model"], "local:llama3");
    EXPECT_EQ(data["clarifier"], "clarifier-small");
    EXPECT_EQ(data["parallel"], true);
    // The sides keep fixed places, manual first, even though both streams are released together
    // and either may end first.
    const json& manual = data["sides"][0];
    const json& automatic = data["sides"][1];
    EXPECT_EQ(manual["name"], "Manual");
    EXPECT_EQ(manual["decisions"], nullptr);
    EXPECT_EQ(manual["app_title"], "Clock");
    EXPECT_EQ(manual["app_source"], "<!doctype html><p>tick</p>");
    EXPECT_EQ(manual["text"], "Here it is.");
    EXPECT_EQ(manual["input_tokens"], 300);  // 812 in all, 512 of them read from the cache
    EXPECT_EQ(manual["cache_read_tokens"], 512);
    EXPECT_EQ(manual["output_tokens"], 61);
    EXPECT_EQ(manual["error"], nullptr);
    EXPECT_TRUE(manual["first_text_ms"].is_number());
    EXPECT_EQ(manual["tools"][0], "render_ui");
    EXPECT_EQ(automatic["name"], "Automatic");
    EXPECT_EQ(automatic["prompt"], "composed from every prompt");
    EXPECT_EQ(automatic["decisions"]["why"], "the prompt clarifier composed the prompt");
    EXPECT_EQ(automatic["tools"][0], "render_ui");
    for (const json& tool : automatic["tools"]) EXPECT_NE(tool, "render_openui");

    // The summary names each side's characters, tools and seconds.
    auto seconds = [](const json& side) {
        // Rounds to one decimal as the summary does: 1234 ms reads "1.2".
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", side["total_ms"].get<double>() / 1000.0);
        return std::string(text);
    };
    // Counts characters and not bytes: an "ü" takes two bytes in UTF-8 and counts once.
    auto chars = [](const json& side) {
        return std::to_string(utf8_decode(side["system"].get<std::string>()).size());
    };
    // Times and prompt lengths differ between runs, so the expected sentence is put together from
    // the report's own numbers. This also checks that the summary and the report agree.
    EXPECT_EQ(done->payload["text"],
              "Manual: " + chars(manual) + " characters, " + std::to_string(manual["tools"].size()) +
                  " tools, " + seconds(manual) + " s. Automatic: " + chars(automatic) + " characters, " +
                  std::to_string(automatic["tools"].size()) + " tools, " + seconds(automatic) + " s.");
    // The system prompt is the one composed for the request, in German.
    EXPECT_NE(manual["system"].get<std::string>().find("# Environment"), std::string::npos);
    EXPECT_EQ(server.requests()[0].body.find("\"stream\":true") != std::string::npos, true);
}

// Title and code must reach the report as the model sent them, angle brackets included, while
// `app_page` holds the page that `openui_page` builds from the two.
TEST_F(PromptTestRunTest, OpenUiPromptShowsTheOpenUiApp) {
    const json program{{"title", "Todo <list>"}, {"code", "root = Stack([])"}};
    server.on("POST", "/v1/messages", Reply::sse(anthropic_openui_stream(program)));
    auto connection = llm::testing::connection_to(server, llm::ProviderKind::Anthropic, "claude-sonnet-4-6");
    run_to_end(run(connection, "openui", false));
    const json data = report();
    const json& manual = data["sides"][0];
    std::vector<std::string> tools = manual["tools"];
    EXPECT_NE(std::find(tools.begin(), tools.end(), "render_openui"), tools.end());
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "render_ui"), tools.end());
    EXPECT_EQ(manual["openui"], true);
    EXPECT_EQ(manual["app_title"], "Todo <list>");
    EXPECT_EQ(manual["app_source"], "root = Stack([])");
    EXPECT_EQ(manual["app_page"], openui_page("Todo <list>", "root = Stack([])"));
    EXPECT_EQ(manual["input_tokens"], 472);
    EXPECT_EQ(manual["stop"], "ToolUse");
    EXPECT_EQ(manual["first_text_ms"], nullptr);  // no text streamed
    // No clarifier was set, so the automatic side falls back to the usual prompt with every tool,
    // and its decisions say so.
    EXPECT_EQ(data["clarifier"], nullptr);
    EXPECT_EQ(data["parallel"], false);
    EXPECT_EQ(data["sides"][1]["decisions"]["why"], "no prompt clarifier: the usual prompt and every tool");
}

TEST_F(PromptTestRunTest, FailingSideShowsItsErrorAndTheReportStillRenders) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::string stream = chat_stream("write_file", {{"path", "a.txt"}, {"content", "hello"}});
    // The first request gets the 500 and later ones the stream. A repeated attempt by the manual
    // side would therefore succeed and hide the error this test looks for.
    server.on("POST", "/chat/completions", [calls, stream](const llm::testing::Recorded&) {
        if ((*calls)++ == 0) return Reply::json(500, R"({"error":{"message":"the model is down"}})");
        return Reply::sse(stream);
    });
    // The sides must run one after the other here: at once, either of them could be the one to
    // receive the failure.
    run_to_end(run(local(), "compact", false));
    ASSERT_TRUE(turns->desktop->wait_for("agent://done"));
    const json data = report();
    const json& manual = data["sides"][0];
    EXPECT_NE(manual["error"].get<std::string>().find("the model is down"), std::string::npos);
    EXPECT_TRUE(manual["error"].get<std::string>().starts_with("500"));
    EXPECT_EQ(manual["input_tokens"], 0);
    EXPECT_EQ(manual["output_tokens"], 0);
    EXPECT_EQ(manual["stop"], "");
    EXPECT_EQ(manual["first_text_ms"], nullptr);
    EXPECT_EQ(manual["app_page"], nullptr);

    // The other side is untouched by the failure. It called `write_file`, which makes no page, so
    // there is a recorded call but no app.
    const json& automatic = data["sides"][1];
    EXPECT_EQ(automatic["error"], nullptr);
    EXPECT_EQ(automatic["app_page"], nullptr);
    ASSERT_EQ(automatic["calls"].size(), 1u);
    // Keys are in alphabetical order because the JSON type sorts them: `content` comes before
    // `path` although it was given second.
    EXPECT_EQ(automatic["calls"][0], R"(write_file {"content":"hello","path":"a.txt"})");
    // A failed side is told in the report alone and not announced as an error of the task.
    EXPECT_TRUE(turns->desktop->named("agent://error").empty());
}

TEST_F(PromptTestRunTest, EightQuickCallsStartOneRunAndCancelSilencesIt) {
    // The gate keeps the one started run busy for as long as the test needs. Without it a quick
    // run could end while the other threads are still calling, and a second one could start.
    auto gate = std::make_shared<Gate>();
    server.on("POST", "/chat/completions",
              Reply::sse(chat_stream("render_ui", kClockPage)).pieces(64).hold_at(1, gate));
    OrderedJson args{{"task", 1}, {"prompt", "compact"}, {"parallel", true}, {"text", "a clock"}};

    // Any other error raises neither counter, so 1 and 7 together account for all eight calls.
    std::atomic<int> started{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto answer = turns->call("test_prompts", args);
            if (answer.ok())
                ++started;
            else if (answer.error() == "Still working on the previous request. Press Esc to stop it.")
                ++busy;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(busy.load(), 7);

    // Both sides wait in their model calls, their answers begun; cancelling ends the run there and nothing
    // more is sent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two requests alone would not do: the gate must also have been reached, so that the cancel
    // meets an answer that has begun.
    while ((server.requests().size() < 2 || !gate->reached()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.requests().size(), 2u);
    // Cancelling lets go of the task's run at once: its handle is taken first, to wait for the run itself.
    std::optional<TaskHandle> run = turns->turn_of(1);
    ASSERT_TRUE(run);
    auto cancelled = turns->call("cancel", OrderedJson{{"task", 1}});
    ASSERT_TRUE(cancelled.ok()) << cancelled.error();
    // The run ends while the model's answers are still held: its model calls stop waiting for them.
    ASSERT_TRUE(run->wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(run->outcome(), TaskOutcome::cancelled);
    gate->open();
    // Leaves a report that was wrongly still on its way some time to appear; checking at once
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(turns->desktop->named("agent://render").empty());
    EXPECT_TRUE(turns->desktop->named("agent://done").empty());
    EXPECT_TRUE(screen->find_widget_page("page-1") == std::nullopt);
}

// Answers every call with a few words once the answer has come in over a wait; the last side's answer is
// being read when the person stops the run.
class StoppedWhileAnswering : public ModelCalls {
  public:
    // `sides` is the number of calls expected in one run, and `stop` is called during the last of
    // them.
    StoppedWhileAnswering(int sides, std::function<void()> stop) : sides_(sides), stop_(std::move(stop)) {}

    asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(const llm::ModelConnection&,
                                                                         const llm::ModelRequest&,
                                                                         const llm::StreamSink&) override {
        const auto executor = co_await asio::this_coro::executor;
        // Suspends and resumes through the executor, so the answer does not come back within the
        // call itself.
        co_await asio::post(executor, asio::use_awaitable);
        // Stopped from the person's side while this side still runs on the task's own thread of work.
        if (++answered_ == sides_) std::thread(stop_).join();
        // The cancel has finished by now, because its thread was joined, yet the answer returned
        // is a complete and successful one. The run therefore has to notice the cancellation
        // itself; no failed call tells it.
        co_return llm::ModelAnswer{llm::StopReason::end_turn(), {llm::AnswerBlock::text("Here it is.")}, {}};
    }

  private:
    const int sides_;
    std::function<void()> stop_;
    // Atomic because parallel sides may answer at the same time; exactly one call sees the count
    // reach `sides_`.
    std::atomic<int> answered_{0};
};

TEST_F(PromptTestRunTest, StoppedWhileTheLastAnswerIsReadShowsNothing) {
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "both sides at once" : "one side after the other");
        // Both passes share one desktop, and a cancelled event left from the first would satisfy
        // the check in the second.
        turns->desktop->clear();
        // The run may end before the test looks: its handle is taken as it is stopped.
        auto stopped = std::make_shared<std::promise<std::optional<TaskHandle>>>();
        // A new object for each pass starts its count at zero. The promise is held by a shared
        // pointer because std::function needs a callable that can be copied, and a promise cannot
        // be.
        state().services.model_calls = std::make_shared<StoppedWhileAnswering>(2, [this, stopped] {
            stopped->set_value(turns->turn_of(1));
            auto cancelled = turns->call("cancel", OrderedJson{{"task", 1}});
            EXPECT_TRUE(cancelled.ok()) << cancelled.error();
        });
        auto started =
            turns->call("test_prompts",
                        {{"task", 1}, {"prompt", "compact"}, {"parallel", parallel}, {"text", "a clock"}});
        ASSERT_TRUE(started.ok()) << started.error();
        auto stopping = stopped->get_future();
        // Ready once the last side has called the stop, so a run that does not reach its second
        // answer fails here within the time limit.
        ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        std::optional<TaskHandle> run = stopping.get();
        ASSERT_TRUE(run);
        ASSERT_TRUE(run->wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(run->outcome(), TaskOutcome::cancelled);
        EXPECT_TRUE(turns->desktop->named("agent://render").empty());
        EXPECT_TRUE(turns->desktop->named("agent://done").empty());
        EXPECT_FALSE(turns->desktop->named("agent://cancelled").empty());
        EXPECT_TRUE(screen->find_widget_page("page-1") == std::nullopt);
    }
}

}  // namespace
}  // namespace brelin
