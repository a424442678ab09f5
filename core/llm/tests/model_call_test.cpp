/*
 * Drives model calls end to end against a loopback server that replays recorded streams, and
 * checks both what the caller gets and what the debug sink logged. A call has three ends here: an
 * answer, an error text in the returned expected, or, when cancelled, an operation_aborted
 * exception. The cancellation tests use a gate to hold the server in the middle of a stream, so
 * the order is fixed: the first piece arrives, the call is cancelled and ends, and only then does
 * the server go on writing. The remaining tests cover the choice of wire format and the fixed
 * prompt texts, which need no server.
 */
#include "core/llm/model_call.hpp"

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/llm/ask.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::llm {
namespace {

using testing::FakeProvider;
using testing::Gate;
using testing::RecordingSink;
using testing::Reply;
using testing::run_awaitable;

// In these cases only OpenCodeGo looks at the model: Anthropic keeps its own format even for
// "gpt-5". For OpenCodeGo the start of the name decides, without regard to case, and an unknown or
// empty name falls back to ChatCompletions.
TEST(WireApiFor, ChoosesByProviderAndModel) {
    struct Case {
        ProviderKind kind;
        const char* model;
        WireApi wire;
    };
    const Case cases[] = {
        {ProviderKind::Anthropic, "gpt-5", WireApi::AnthropicMessages},
        {ProviderKind::OpenAi, "claude-x", WireApi::ChatCompletions},
        {ProviderKind::Local, "", WireApi::ChatCompletions},
        {ProviderKind::OpenCodeGo, "GPT-5", WireApi::Responses},
        {ProviderKind::OpenCodeGo, "gpt", WireApi::Responses},
        {ProviderKind::OpenCodeGo, "grok-code", WireApi::Responses},
        {ProviderKind::OpenCodeGo, "Muse-1", WireApi::Responses},
        {ProviderKind::OpenCodeGo, "MiniMax-M2", WireApi::AnthropicMessages},
        {ProviderKind::OpenCodeGo, "qwen3-coder", WireApi::AnthropicMessages},
        {ProviderKind::OpenCodeGo, "claude-sonnet-4-6", WireApi::AnthropicMessages},
        {ProviderKind::OpenCodeGo, "kimi-k2", WireApi::ChatCompletions},
        {ProviderKind::OpenCodeGo, "glm-4.6", WireApi::ChatCompletions},
        {ProviderKind::OpenCodeGo, "", WireApi::ChatCompletions},
    };
    for (const auto& c : cases) EXPECT_EQ(wire_api_for(c.kind, c.model), c.wire) << c.model;
}

TEST(StreamModelCall, CancellingMidStreamStopsTheSinkAndTheTransfer) {
    FakeProvider server;
    auto gate = std::make_shared<Gate>();
    // The text and tool start arrive; the rest waits at the gate until the call was cancelled.
    std::string stream = FakeProvider::stream("anthropic_tool_use.sse");
    const auto cut =
        stream.find("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2");
    // Without this stop, a missing marker would make substr(cut) below throw std::out_of_range.
    ASSERT_NE(cut, std::string::npos);
    Reply reply = Reply::sse(stream.substr(0, cut));
    // The 2000 pieces come to more than 16 million bytes, too much to vanish into socket buffers,
    // so the server is bound to notice that the client has gone.
    for (int i = 0; i < 2000; ++i) reply.chunks.push_back(stream.substr(cut) + std::string(8000, '\n'));
    reply.hold_at(1, gate);
    server.on("POST", "/v1/messages", reply);

    auto debug = std::make_shared<testing::RecordingDebugSink>();
    auto connection = testing::connection_to(server, ProviderKind::Anthropic, "claude-sonnet-4-6");
    connection.debug = debug;
    // Only io.run() below drives this context, on the test's own thread, so the posted cancel and
    // the coroutine never run at the same time.
    asio::io_context io;
    asio::cancellation_signal signal;
    bool cancelled = false;
    int events_after_cancel = 0;
    std::vector<std::string> events;
    const StreamSink sink = [&](const StreamEvent& event) {
        if (cancelled) ++events_after_cancel;
        events.push_back(event.get_if<StreamEvent::Text>() ? "text" : "other");
        // The event was already added to the list, so the size is 3 at the third event only and
        // the cancel is posted at most once.
        if (event.get_if<StreamEvent::Text>() != nullptr && events.size() == 3) {
            // Cancel from outside the sink, as the page's Esc does.
            asio::post(io, [&] {
                // Set before the signal is emitted, so that an event delivered during the emit
                // already counts as late.
                cancelled = true;
                signal.emit(asio::cancellation_type::terminal);
            });
        }
    };
    const ModelRequest request{"", {}, {}, 100, false};
    bool done = false;
    std::exception_ptr thrown;
    // co_spawn takes the cancellation slot from its completion handler; this binding is what
    // carries signal.emit() into the running call.
    asio::co_spawn(io, stream_model_call(connection, request, sink),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr e, std::expected<ModelAnswer, std::string>) {
                           done = true;
                           thrown = e;
                       }));
    // Returns once the context has no work left. The gate is still closed, so the call must have
    // ended without the rest of the stream.
    io.run();
    EXPECT_TRUE(done);
    EXPECT_TRUE(cancelled);
    // The call ends like any cancelled wait: by operation_aborted.
    ASSERT_TRUE(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (const asio::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(events_after_cancel, 0);
    // Opened only after the call has ended: the server now writes to a closed connection, and the
    // failing write is what sets the flag awaited next.
    gate->open();
    EXPECT_TRUE(server.wait_client_went_away());
    // The reply has 1 + 2000 pieces; fewer written means the transfer was broken off.
    EXPECT_LT(server.pieces_written(), 2001u);
    // The request and what streamed before the cancel were logged; no outcome was.
    EXPECT_EQ(debug->of_kind("request").size(), 1u);
    EXPECT_FALSE(debug->of_kind("sse").empty());
    EXPECT_TRUE(debug->of_kind("event:response").empty());
    EXPECT_TRUE(debug->of_kind("event:error").empty());
    EXPECT_TRUE(debug->of_kind("report").empty());
}

TEST(StreamModelCall, ARuntimeTaskCancelledMidStreamEndsAtOnce) {
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
    FakeProvider server;
    auto gate = std::make_shared<Gate>();
    std::string stream = FakeProvider::stream("local_think.sse");
    Reply reply = Reply::sse(stream.substr(0, stream.size() / 2));
    // A line that starts with a colon is a comment in the event stream format, so this filler
    // keeps the server writing without adding events of its own.
    for (int i = 0; i < 2000; ++i) reply.chunks.push_back(std::string(8000, ':') + "\n\n");
    reply.hold_at(1, gate);
    server.on("POST", "/chat/completions", reply);

    auto debug = std::make_shared<testing::RecordingDebugSink>();
    auto connection = testing::connection_to(server, ProviderKind::Local, "qwen3-8b", std::nullopt);
    connection.debug = debug;
    connection.client = *http::Client::open({.loop = &runtime->io()});
    // Atomic because the sink runs on the runtime's threads while the test thread polls the count.
    std::atomic<int> events{0};
    std::atomic<bool> finished_call{false};
    const StreamSink sink = [&](const StreamEvent&) { ++events; };
    const ModelRequest request{"", {}, {}, 100, false};
    // Named: the coroutine reads its captures through the closure, which must outlive the task.
    auto work = [&]() -> asio::awaitable<void> {
        auto answer = co_await stream_model_call(connection, request, sink);
        finished_call = true;  // not reached: the cancelled call unwinds the task
        (void)answer;
    };
    TaskHandle task = runtime->spawn(work());
    // The gate only shows that the first half was written, not that the client has read it. The
    // loop below also waits for an event, so the cancel falls in the middle of the stream.
    gate->wait_reached();
    while (events.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task.cancel();
    // The task ends while the server still holds the stream: the call does not wait for the network.
    ASSERT_TRUE(task.wait_for(std::chrono::milliseconds(5000)));
    EXPECT_EQ(task.outcome(), TaskOutcome::cancelled);
    EXPECT_FALSE(finished_call.load());
    // Taken after the task has ended and compared again once the server has failed to write, so an
    // event that arrives late would show.
    const int seen = events.load();
    gate->open();
    EXPECT_TRUE(server.wait_client_went_away());
    EXPECT_EQ(events.load(), seen);
    EXPECT_EQ(debug->of_kind("request").size(), 1u);
    EXPECT_TRUE(debug->of_kind("event:response").empty());
    EXPECT_TRUE(debug->of_kind("event:error").empty());
}

TEST(StreamModelCall, ReportsTransportFailuresAsLocalErrors) {
    int port = 0;
    {
        // Lives just long enough to be given a port; after its destructor nothing listens there,
        // and the connection attempt fails.
        FakeProvider gone;
        port = gone.port();
    }
    auto debug = std::make_shared<testing::RecordingDebugSink>();
    ModelConnection c{.provider = ProviderKind::Mistral,
                      .base_url = "http://127.0.0.1:" + std::to_string(port),
                      .model = "mistral-large",
                      .api_key = "mk",
                      .debug = debug};
    c.client = *http::Client::open({});
    const StreamSink ignore = [](const StreamEvent&) {};
    // Unlike a cancel, a transport failure does not throw: it comes back as the error text, and
    // the same text goes into the single report.
    auto answer = run_awaitable(stream_model_call(c, {"", {}, {}, 1, false}, ignore));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("error sending request: ")) << answer.error();
    const auto reports = debug->of_kind("report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].b, answer.error());
    EXPECT_EQ(reports[0].c, "Mistral mistral-large");
}

TEST(AskOnce, AnswersTheWholeText) {
    FakeProvider server;
    // Cutting every 64 bytes ignores event borders, so the reader has to put events together
    // across pieces.
    server.on("POST", "/v1/messages", Reply::sse(FakeProvider::stream("anthropic_tool_use.sse")).pieces(64));
    const auto connection = testing::connection_to(server, ProviderKind::Anthropic, "claude-haiku-4-5");
    auto answer = run_awaitable(ask_once(connection, "Name apps.", "A timer", 64, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Here is your kitchen timer — ready in a moment.");
    const auto body = parse_json(server.requests().at(0).body).value();
    EXPECT_EQ(body["messages"],
              nlohmann::json::parse(R"([{"role":"user","content":[{"type":"text","text":"A timer"}]}])"));
    // The key must be left out altogether; an empty list would fail too.
    EXPECT_FALSE(body.contains("tools"));
}

TEST(CollectAnswer, JoinsTextsAndStreamsThroughATextOnlySink) {
    FakeProvider server;
    // The server answers with one plain JSON body instead of an event stream, and its text must
    // still pass through the sink. The finish reason "length" is no error: the text so far is the
    // answer.
    server.on("POST", "/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":"One."},
        "finish_reason":"length"}]})"));
    const auto connection = testing::connection_to(server, ProviderKind::OpenAi, "gpt-4.1");
    std::string forwarded;
    const StreamSink sink = text_only_sink([&](std::string_view piece) { forwarded += piece; });
    const std::vector<ChatMessage> messages = {{MessageRole::User, {AnswerBlock::text("Explain")}}};
    auto answer = run_awaitable(collect_answer(connection, "sys", messages, 100, false, sink));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "One.");
    EXPECT_EQ(forwarded, "One.");

    // Registering the same method and path again replaces the earlier reply.
    server.on("POST", "/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":""},
        "finish_reason":"content_filter"}]})"));
    answer = run_awaitable(collect_answer(connection, "sys", messages, 100, false, sink));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The model declined: content filter");
}

TEST(AskPrompts, FixedTexts) {
    const std::string fallback =
        "You are a helpful assistant embedded in a small tool. Answer directly, without preamble.";
    EXPECT_EQ(widget_ask_system(std::nullopt, "en"), fallback);
    // A blank prompt counts as none, and the unknown code "xx" adds no language section.
    EXPECT_EQ(widget_ask_system(std::string_view("   "), "xx"), fallback);
    EXPECT_EQ(widget_ask_system(std::string_view("  Be brief. "), "en"), "Be brief.");
    EXPECT_EQ(widget_ask_system(std::nullopt, "de"), fallback + "\n\n" + language_section("de"));
    EXPECT_EQ(language_section("en"), "");
    // Codes are matched by exact case, so "DE" is unknown although "de" is not.
    EXPECT_EQ(language_section("DE"), "");
    EXPECT_TRUE(
        language_section("de-formal")
            .starts_with("# Language\nThe user's interface language is German (formal: address the user as "
                         "\"Sie\") (de-formal). "
                         "Always reply in German (formal: address the user as \"Sie\"), whatever language"));
    EXPECT_TRUE(language_section("de").ends_with("Keep code, identifiers and tool arguments as they are.\n"));
    // An empty code falls back to "en", and the next check shows that blanks around a code are
    // trimmed.
    EXPECT_NE(explain_app_system("").find("Write in the language whose code is \"en\". Start"),
              std::string::npos);
    EXPECT_NE(explain_app_system(" fr ").find("whose code is \"fr\"."), std::string::npos);

    // The carriage return is dropped and the final line break does not open a third line. Numbers
    // are right-aligned to five columns, followed by two spaces.
    EXPECT_EQ(explain_app_prompt("Timer", "a timer", "<p>\r\n</p>\n"),
              "App: \"Timer\", made from the request \"a timer\".\n\nIts HTML, each line numbered:\n\n```\n"
              "    1  <p>\n    2  </p>\n```");
    const std::string big(70000, 'x');
    const std::string prompt = explain_app_prompt("T", "r", big);
    EXPECT_NE(prompt.find("    1  " + std::string(60000, 'x') + "\n    2  …[truncated 10000 bytes]\n```"),
              std::string::npos);
}

}  // namespace
}  // namespace brelin::llm
