// Turns against the loopback fake provider in the real OpenAI-compatible wire format: the request offers the
// tools, a stream cut mid-answer or silent past the idle limit ends the turn as an error, and a second
// task's turn runs while the first streams.

#include <gtest/gtest.h>

#include "app/agent/model_calls.hpp"
#include "app/agent/tests/turn_fixture.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::testing {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

struct WireApp {
    FakeProvider server;
    std::unique_ptr<TurnApp> turns;

    explicit WireApp(std::chrono::milliseconds idle = std::chrono::seconds(30)) {
        Config config = local_model_config();
        config.providers["local"].base_url = server.base_url();
        turns = std::make_unique<TurnApp>(config);
        turns->app.state->services.model_calls = provider_model_calls();
        http::ClientOptions options = http::shared_client_options(&turns->runtime->io());
        options.idle_timeout = idle;
        turns->app.state->http = *http::Client::open(options);
    }
    ~WireApp() { turns.reset(); }
};

std::string message_of(TurnApp& turns) {
    auto error = turns.desktop->named("agent://error");
    return error.empty() ? std::string() : std::string(error[0].payload["message"]);
}

TEST(TurnWire, ARequestOffersTheToolsAndStreamsTheAnswer) {
    WireApp wire;
    wire.server.on("POST", "/chat/completions", Reply::sse(FakeProvider::stream("local_think.sse")).pieces(9));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "hi")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    auto done = wire.turns->desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u) << message_of(*wire.turns);
    EXPECT_EQ(done[0].payload["text"], "Hello! How can I help you today?");
    std::string streamed;
    for (const PageEvent& delta : wire.turns->desktop->named("agent://delta")) streamed += delta.payload["text"];
    EXPECT_EQ(streamed, "Hello! How can I help you today?");

    auto body = parse_json(wire.server.requests().at(0).body).value();
    bool offers_render_ui = false;
    for (const Json& tool : body["tools"]) offers_render_ui |= tool["function"]["name"] == "render_ui";
    EXPECT_TRUE(offers_render_ui);
    EXPECT_EQ(body["messages"].back()["role"], "user");
    auto rows = wire.turns->turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].input_tokens, 24);
}

TEST(TurnWire, AStreamCutMidAnswerEndsAsAnErrorWithoutRunningItsTools) {
    WireApp wire;
    const std::string whole = FakeProvider::stream("openai_chat_tool_calls.sse");
    wire.server.on("POST", "/chat/completions", Reply::sse(whole.substr(0, whole.size() / 2)));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "list it")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    EXPECT_EQ(message_of(*wire.turns), std::string(llm::kCutOffText));
    EXPECT_TRUE(wire.turns->desktop->named("agent://done").empty());
    EXPECT_EQ(wire.turns->turn_rows().at(0).outcome, "error");
    EXPECT_EQ(wire.turns->turn_rows().at(0).tool_calls, 0);
}

TEST(TurnWire, AStreamSilentPastTheIdleLimitEndsAsAnError) {
    WireApp wire(std::chrono::milliseconds(300));
    auto gate = std::make_shared<llm::testing::Gate>();
    wire.server.on("POST", "/chat/completions",
                   Reply::sse(FakeProvider::stream("local_think.sse")).pieces(200).hold_at(1, gate));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "hi")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    gate->open();
    EXPECT_FALSE(message_of(*wire.turns).empty());
    EXPECT_EQ(wire.turns->turn_rows().at(0).outcome, "error");
}

TEST(TurnWire, ASecondTasksTurnRunsWhileTheFirstStreams) {
    WireApp wire;
    auto gate = std::make_shared<llm::testing::Gate>();
    const std::string stream = FakeProvider::stream("local_think.sse");
    wire.server.on("POST", "/chat/completions", [gate, stream](const llm::testing::Recorded& request) {
        Reply reply = Reply::sse(stream).pieces(200);
        if (request.body.find("slow one") != std::string::npos) reply.hold_at(1, gate);
        return reply;
    });
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "slow one")).ok());
    gate->wait_reached();
    ASSERT_TRUE(wire.turns->call("send_message", send_args(2, "fast one")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(2));
    auto done = wire.turns->desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["task"], 2);
    gate->open();
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    EXPECT_EQ(wire.turns->desktop->named("agent://done").size(), 2u);
}

}  // namespace
}  // namespace brelin::testing
