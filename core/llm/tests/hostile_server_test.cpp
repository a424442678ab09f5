// Model calls against servers and models that misbehave: events and tool inputs nested past the JSON
// reader's bound, answers cut off in every shape, servers gone silent, slow streams beside other work, a key
// echoed back, events the reader refuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/llm/ask.hpp"
#include "core/llm/model_call.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::llm {
namespace {

using testing::FakeProvider;
using testing::Gate;
using testing::RecordingDebugSink;
using testing::RecordingSink;
using testing::Reply;
using testing::run_awaitable;

struct Wire {
    ProviderKind kind;
    const char* model;
    const char* path;
};
const Wire kAnthropic{ProviderKind::Anthropic, "claude-sonnet-4-6", "/v1/messages"};
const Wire kChat{ProviderKind::OpenAi, "gpt-4.1", "/chat/completions"};
const Wire kResponses{ProviderKind::OpenCodeGo, "gpt-5", "/responses"};

std::string nested_objects(std::size_t levels, const std::string& quote = "\"") {
    std::string out;
    out.reserve(levels * 8);
    for (std::size_t i = 0; i < levels; ++i) out += "{" + quote + "a" + quote + ":";
    out += "1";
    out.append(levels, '}');
    return out;
}

std::string sse(const std::string& data) {
    return "data: " + data + "\n\n";
}

std::expected<ModelAnswer, std::string> call(const FakeProvider& server, const Wire& wire,
                                             RecordingSink* recorded = nullptr,
                                             std::shared_ptr<DebugSink> debug = nullptr) {
    auto connection = testing::connection_to(server, wire.kind, wire.model);
    connection.debug = std::move(debug);
    RecordingSink local;
    RecordingSink& sink = recorded != nullptr ? *recorded : local;
    const StreamSink callback = sink.sink();
    return run_awaitable(stream_model_call(connection, {"", {}, {}, 100, false}, callback));
}

TEST(HostileServer, AnEventNestedTooDeepFailsTheCall) {
    // About 100,000 levels in a 600 KB event, well inside every size bound.
    const std::string deep = nested_objects(100000);
    struct Case {
        Wire wire;
        std::string stream;
    };
    const Case cases[] = {
        {kAnthropic, sse(R"({"type":"content_block_start","index":0,"content_block":)" + deep + "}")},
        {kChat, sse(R"({"choices":[{"delta":{"reasoning_details":[)" + deep + "]}}]}")},
        {kResponses, sse(R"({"type":"response.completed","response":)" + deep + "}")},
    };
    for (const auto& c : cases) {
        auto debug = std::make_shared<RecordingDebugSink>();  // the event goes to the debug log too
        FakeProvider server;
        server.on("POST", c.wire.path, Reply::sse(c.stream).pieces(64 * 1024));
        auto answer = call(server, c.wire, nullptr, debug);
        ASSERT_FALSE(answer) << c.wire.path;
        EXPECT_EQ(answer.error(),
                  "The model's stream sent an event nested more than 512 levels deep; reading stopped.");
        EXPECT_EQ(debug->of_kind("event:error").size(), 1u);
    }
}

TEST(HostileServer, AToolInputNestedTooDeepFailsTheCall) {
    const std::string deep = nested_objects(100000, "\\\"");  // inside a JSON string
    struct Case {
        Wire wire;
        std::string stream;
    };
    const Case cases[] = {
        {kAnthropic,
         sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"render_ui"}})") +
             sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
                 deep + "\"}}") +
             sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})")},
        {kChat,
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"render_ui","arguments":")" +
             deep + "\"}}]}}]}") +
             sse("[DONE]")},
        {kResponses,
         sse(R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"function_call","call_id":"c","name":"render_ui","arguments":")" +
             deep + "\"}]}}")},
    };
    for (const auto& c : cases) {
        FakeProvider server;
        server.on("POST", c.wire.path, Reply::sse(c.stream).pieces(64 * 1024));
        auto answer = call(server, c.wire);
        ASSERT_FALSE(answer) << c.wire.path;
        EXPECT_EQ(answer.error(),
                  "The model wrote a tool input nested more than 512 levels deep; the answer was not used.");
    }
}

// A loopback server that answers one request with a head and a body and then closes the connection: a
// close-delimited body, whose end curl cannot tell from a cut.
class CloseDelimitedServer {
  public:
    explicit CloseDelimitedServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // The request's head and its short body; the client sends it whole at once.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body_;
            (void)!::write(client, answer.data(), answer.size());
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        });
    }
    ~CloseDelimitedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HostileServer, EveryShapeOfACutOffAnswerIsReportedAsCutOff) {
    const std::string anthropic = FakeProvider::stream("anthropic_tool_use.sse");
    const std::string chat = FakeProvider::stream("local_think.sse");
    const std::string responses = FakeProvider::stream("openai_responses.sse");
    auto without = [](std::string stream, const std::string& marker) {
        const auto at = stream.find(marker);
        return at == std::string::npos ? stream : stream.substr(0, stream.rfind("event:", at));
    };
    struct Case {
        const char* name;
        Wire wire;
        Reply reply;
    };
    const Case cases[] = {
        {"anthropic mid-answer", kAnthropic, Reply::sse(anthropic.substr(0, anthropic.size() / 2)).pieces(7)},
        {"chat mid-answer", kChat, Reply::sse(chat.substr(0, chat.size() / 2)).pieces(13)},
        {"responses mid-answer", kResponses, Reply::sse(responses.substr(0, responses.size() / 2)).pieces(3)},
        {"responses without completed", kResponses, Reply::sse(without(responses, "response.completed"))},
        {"anthropic html page", kAnthropic,
         Reply::text(200, "text/html", "<html><body>Welcome</body></html>")},
        {"chat html page", kChat, Reply::text(200, "text/html", "<!doctype html><p>Sign in</p>")},
        {"anthropic empty body", kAnthropic, Reply::text(200, "text/event-stream", "")},
        {"responses empty body", kResponses, Reply::text(200, "text/event-stream", "")},
        // The last event never got its blank line, so it never happened.
        {"anthropic unfinished error", kAnthropic,
         Reply::sse(without(anthropic, "message_delta") +
                    "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n")},
    };
    for (const auto& c : cases) {
        auto debug = std::make_shared<RecordingDebugSink>();
        FakeProvider server;
        server.on("POST", c.wire.path, c.reply);
        RecordingSink sink;
        auto answer = call(server, c.wire, &sink, debug);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(answer->stop, StopReason::cut_off()) << c.name;
        EXPECT_EQ(debug->of_kind("event:response").at(0).a, R"({"stop":"CutOff"})") << c.name;
        EXPECT_EQ(debug->of_kind("event:error").at(0).a, R"({"message":"The model's answer was cut off."})");
        // A side question never takes a cut-off answer for a whole one.
        const auto connection = testing::connection_to(server, c.wire.kind, c.wire.model);
        auto asked = run_awaitable(ask_once(connection, "", "Hi", 64, true));
        ASSERT_FALSE(asked) << c.name;
        EXPECT_EQ(asked.error(), "The model's answer was cut off.");
    }
    // What arrived before the cut is kept.
    FakeProvider server;
    server.on("POST", kAnthropic.path, Reply::sse(without(anthropic, "message_delta")));
    auto kept = call(server, kAnthropic);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->stop, StopReason::cut_off());
    EXPECT_EQ(text_of_blocks(kept->blocks), "Here is your kitchen timer — ready in a moment.");
}

TEST(HostileServer, ACloseDelimitedStreamCutMidAnswerIsCutOff) {
    const std::string chat = FakeProvider::stream("local_think.sse");
    for (const bool whole : {false, true}) {
        CloseDelimitedServer server(whole ? chat : chat.substr(0, chat.size() / 2));
        ModelConnection connection;
        connection.provider = ProviderKind::Local;
        connection.base_url = server.base_url();
        connection.model = "qwen3-8b";
        connection.client = *http::Client::open({});
        const StreamSink ignore = [](const StreamEvent&) {};
        auto answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 100, false}, ignore));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->stop, whole ? StopReason::end_turn() : StopReason::cut_off());
    }
}

TEST(HostileServer, ASilentServerEndsAtTheIdleTimeOut) {
    struct Case {
        const char* name;
        std::size_t silent_before;  // the piece the server stops before
    };
    const std::string stream = FakeProvider::stream("local_think.sse");
    for (const Case c : {Case{"after the head", 0}, Case{"mid-stream", 3}}) {
        FakeProvider server;
        auto gate = std::make_shared<Gate>();
        server.on("POST", kChat.path, Reply::sse(stream).pieces(64).hold_at(c.silent_before, gate));
        auto connection = testing::connection_to(server, ProviderKind::Local, "qwen3-8b");
        connection.client = *http::Client::open({.idle_timeout = std::chrono::milliseconds(300)});
        const StreamSink ignore = [](const StreamEvent&) {};
        const auto started = std::chrono::steady_clock::now();
        auto answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 100, false}, ignore));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), "The server sent nothing for 300 ms; the request was stopped.") << c.name;
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(5));
        gate->open();
    }
}

TEST(HostileServer, ARequestsTimeLimitStopsItWhateverTheServerDoes) {
    FakeProvider server;
    // A steady trickle: never idle, never done in time.
    server.on("GET", "/slow",
              Reply::sse(std::string(40, 'x')).pieces(1).with_delay(std::chrono::milliseconds(50)));
    auto client = *http::Client::open({});
    const auto started = std::chrono::steady_clock::now();
    auto body = run_awaitable([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        http::Request request{.url = server.base_url() + "/slow"};
        request.time_limit = std::chrono::milliseconds(400);
        auto response = co_await client->send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        co_return co_await response->read_all(1024);
    }());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "The request took longer than 400 ms; it was stopped.");
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(server.wait_client_went_away());

    // Before the head arrives too: a server that never answers.
    auto gate = std::make_shared<Gate>();
    server.on("GET", "/never", Reply::sse("late").hold_at(0, gate));
    auto head = run_awaitable([&]() -> asio::awaitable<std::expected<int, std::string>> {
        http::Request request{.url = server.base_url() + "/never"};
        request.time_limit = std::chrono::seconds(1);
        auto response = co_await client->send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        auto rest = co_await response->read_all(1024);
        if (!rest) co_return std::unexpected(rest.error());
        co_return response->status();
    }());
    gate->open();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "The request took longer than 1 second; it was stopped.");
}

// Arguments, not captures: the coroutine frame keeps them whatever happens to a closure.
asio::awaitable<void> stream_to_end(const ModelConnection& connection, const ModelRequest& request,
                                    const StreamSink& sink, std::atomic<int>& finished) {
    auto answer = co_await stream_model_call(connection, request, sink);
    if (answer && answer->stop == StopReason::end_turn()) ++finished;
}

TEST(HostileServer, SlowStreamsHoldNoThread) {
    // Two threads for coroutines, two for blocking work: ten slow streams must leave all four free.
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
    FakeProvider server;
    std::vector<std::shared_ptr<Gate>> gates;
    const std::string stream = FakeProvider::stream("local_think.sse");
    for (int i = 0; i < 10; ++i) {
        gates.push_back(std::make_shared<Gate>());
        server.on("POST", "/s" + std::to_string(i) + "/chat/completions",
                  Reply::sse(stream).pieces(32).hold_at(2, gates.back()));
    }
    server.on("GET", "/ok", Reply::json(200, "{}"));
    auto client = *http::Client::open({.loop = &runtime->io()});
    std::atomic<int> finished{0};
    std::vector<TaskHandle> streams;
    std::vector<ModelConnection> connections(10);
    const StreamSink ignore = [](const StreamEvent&) {};
    const ModelRequest request{"", {}, {}, 100, false};
    for (int i = 0; i < 10; ++i) {
        connections[i].provider = ProviderKind::Local;
        connections[i].base_url = server.base_url() + "/s" + std::to_string(i);
        connections[i].model = "qwen3-8b";
        connections[i].client = client;
        streams.push_back(runtime->spawn(stream_to_end(connections[i], request, ignore, finished)));
    }
    for (auto& gate : gates) gate->wait_reached();

    std::atomic<int> short_status{0};
    auto short_call = [&]() -> asio::awaitable<void> {
        http::Request ok{.url = server.base_url() + "/ok"};
        auto response = co_await client->send(std::move(ok));
        if (response) short_status = response->status();
    };
    // Every gate stays shut until both are done: a call queued behind the held streams would never end, so
    // the waits are only there to end a broken build, not to time it.
    TaskHandle call_task = runtime->spawn(short_call());
    ASSERT_TRUE(call_task.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(short_status.load(), 200);
    std::atomic<bool> blocking_ran{false};
    auto task = [&]() -> asio::awaitable<void> {
        blocking_ran = co_await runtime->run_blocking([] { return true; });
    };
    TaskHandle command = runtime->spawn(task());
    ASSERT_TRUE(command.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(blocking_ran.load());

    for (auto& gate : gates) gate->open();
    for (auto& s : streams) ASSERT_TRUE(s.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(finished.load(), 10);
}

TEST(HostileServer, AnEchoedKeyNeverReachesTheDebugLog) {
    auto debug = std::make_shared<RecordingDebugSink>();
    FakeProvider server;
    const std::string stream =
        sse(R"({"type":"message_start","message":{"usage":{"input_tokens":3},"echo":"sk-ant-secret-123"}})") +
        "event: sk-ant-secret-123\n" +
        sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"},"key":"sk-ant-secret-123"})") +
        sse(R"({"type":"bad","key":"sk-ant-secret-123","key":"again"})") + sse(R"({"type":"message_stop"})");
    server.on("POST", kAnthropic.path, Reply::sse(stream).pieces(5));
    auto connection =
        testing::connection_to(server, ProviderKind::Anthropic, "claude-sonnet-4-6", "sk-ant-secret-123");
    connection.debug = debug;
    const StreamSink ignore = [](const StreamEvent&) {};
    auto answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 100, false}, ignore));
    ASSERT_TRUE(answer) << answer.error();
    const auto records = debug->records();
    ASSERT_GE(records.size(), 5u);
    for (const auto& r : records) {
        for (const auto* part : {&r.a, &r.b, &r.c})
            EXPECT_EQ(part->find("sk-ant-secret-123"), std::string::npos) << r.kind << " " << *part;
    }
    EXPECT_EQ(debug->of_kind("sse").at(0).c,
              R"({"type":"message_start","message":{"usage":{"input_tokens":3},"echo":"[hidden]"}})");
}

TEST(HostileServer, AKeyEchoedInPiecesOverSeveralEventsNeverReachesTheDebugLog) {
    const std::string key = "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv";
    // Halves, model-sized pieces, and a piece per character.
    for (const std::size_t piece : {key.size() / 2 + 1, std::size_t{3}, std::size_t{1}}) {
        auto debug = std::make_shared<RecordingDebugSink>();
        FakeProvider server;
        std::string stream =
            sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
            sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Your key: "}})");
        for (std::size_t at = 0; at < key.size(); at += piece) {
            const nlohmann::json delta = {
                {"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", key.substr(at, piece)}}}};
            stream += sse(delta.dump());
        }
        stream +=
            sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" ok"}})") +
            sse(R"({"type":"message_stop"})");
        server.on("POST", kAnthropic.path, Reply::sse(stream).pieces(7));
        auto connection = testing::connection_to(server, ProviderKind::Anthropic, "claude-sonnet-4-6", key);
        connection.debug = debug;
        RecordingSink sink;
        const StreamSink callback = sink.sink();
        auto answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 100, false}, callback));
        ASSERT_TRUE(answer) << answer.error();
        // The person's own answer is untouched.
        EXPECT_EQ(sink.text(), "Your key: " + key + " ok");
        // What the debug log holds of the text, read back in order: at most the key's first 8 characters.
        std::string logged;
        for (const auto& r : debug->of_kind("sse")) {
            const auto event = nlohmann::json::parse(r.c);
            if (event.contains("delta")) logged += event["delta"]["text"].get<std::string>();
        }
        std::string readable = logged;
        for (auto at = readable.find("[hidden]"); at != std::string::npos; at = readable.find("[hidden]"))
            readable.replace(at, 8, " ");
        for (std::size_t at = 0; at + 9 <= key.size(); ++at)
            EXPECT_EQ(readable.find(key.substr(at, 9)), std::string::npos) << piece << ": " << logged;
        EXPECT_TRUE(logged.starts_with("Your key: ")) << logged;
        EXPECT_TRUE(logged.ends_with("[hidden] ok")) << logged;
        // Nothing but the pieces is touched.
        EXPECT_EQ(debug->of_kind("sse").back().c, R"({"type":"message_stop"})");
    }
}

TEST(HostileServer, AnEventTheReaderRefusesIsReportedInTheDebugLog) {
    auto debug = std::make_shared<RecordingDebugSink>();
    FakeProvider server;
    const std::string stream =
        sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"index":0})") +
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})") +
        sse(R"({"type":"message_stop"})");
    server.on("POST", kAnthropic.path, Reply::sse(stream));
    RecordingSink sink;
    auto answer = call(server, kAnthropic, &sink, debug);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(sink.text(), "b");
    const auto ignored = debug->of_kind("event:ignored_event");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].a, R"({"reason":"duplicate field `index`"})");
}

}  // namespace
}  // namespace brelin::llm
