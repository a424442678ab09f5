// Turns against the loopback fake provider in the real OpenAI-compatible wire format: the request offers the
// tools, a stream cut mid-answer or silent past the idle limit ends the turn as an error, a second task's
// turn runs while the first streams, and the app the model renders is shown and saved by the agent's tools.

#include <gtest/gtest.h>

#include <atomic>

#include "app/agent/tests/wire_fixture.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::testing {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

// Sends turns over HTTP to a local server that replays prepared event streams, then compares the
// page events, the requests the server received and the stored turn rows. A reply is registered
// before send_message, because the turn contacts the server as soon as it runs. Gates hold a
// stream open so that a test can look at the program while a turn is still waiting. The helper
// here returns the first error event's message, or an empty string without one, and several
// assertions print it to explain a missing event.
std::string message_of(TurnApp& turns) {
    auto error = turns.desktop->named("agent://error");
    return error.empty() ? std::string() : std::string(error[0].payload["message"]);
}

TEST(TurnWire, ARequestOffersTheToolsAndStreamsTheAnswer) {
    WireApp wire;
    // Sending the stream in pieces makes the client put events together from partial reads.
    wire.server.on("POST", "/chat/completions",
                   Reply::sse(FakeProvider::stream("local_think.sse")).pieces(9));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "hi")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    auto done = wire.turns->desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u) << message_of(*wire.turns);
    EXPECT_EQ(done[0].payload["text"], "Hello! How can I help you today?");
    // The deltas joined in order must equal the final text, so nothing is lost, repeated or shown
    // only while streaming.
    std::string streamed;
    for (const PageEvent& delta : wire.turns->desktop->named("agent://delta"))
        streamed += delta.payload["text"];
    EXPECT_EQ(streamed, "Hello! How can I help you today?");

    auto body = parse_json(wire.server.requests().at(0).body).value();
    bool offers_render_ui = false;
    // Accumulates with |= so that a tool listed after render_ui does not reset the match.
    for (const Json& tool : body["tools"]) offers_render_ui |= tool["function"]["name"] == "render_ui";
    EXPECT_TRUE(offers_render_ui);
    EXPECT_EQ(body["messages"].back()["role"], "user");
    auto rows = wire.turns->turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].input_tokens, 24);
}

// The program's debug sink, handed down from its services, hears the whole turn: the model request and its
// stream under one number, the outcome, the route and the tool view.
TEST(TurnWire, ATurnReportsToTheProgramsDebugSink) {
    WireApp wire;
    auto debug = std::make_shared<llm::testing::RecordingDebugSink>();
    // Set before the message is sent, so the turn finds the sink from its first request on.
    wire.turns->app.state->services.debug_sink = debug;
    wire.server.on("POST", "/chat/completions", Reply::sse(FakeProvider::stream("local_think.sse")));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "hi")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    ASSERT_EQ(wire.turns->desktop->named("agent://done").size(), 1u) << message_of(*wire.turns);

    const auto requests = debug->of_kind("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].a, "openai");
    // The sink gets the address and the model name in one string, separated by a space.
    EXPECT_EQ(requests[0].b, wire.server.base_url() + "/chat/completions llama3");
    const auto streamed = debug->of_kind("sse");
    // An empty list would let the loop below pass without checking any number.
    ASSERT_FALSE(streamed.empty());
    for (const auto& event : streamed) EXPECT_EQ(event.a, "42") << "the number the sink gave the request";
    ASSERT_EQ(debug->of_kind("event:response").size(), 1u);
    EXPECT_EQ(debug->of_kind("event:response")[0].a, R"({"stop":"EndTurn"})");
    EXPECT_EQ(debug->of_kind("event:routing").size(), 1u);
    EXPECT_EQ(debug->of_kind("event:tools").size(), 1u);
    EXPECT_TRUE(debug->of_kind("report").empty());
}

TEST(TurnWire, AStreamCutMidAnswerEndsAsAnErrorWithoutRunningItsTools) {
    WireApp wire;
    const std::string whole = FakeProvider::stream("openai_chat_tool_calls.sse");
    // Half of the bytes leaves the stream without its ending, although the connection delivered
    // valid data up to there.
    wire.server.on("POST", "/chat/completions", Reply::sse(whole.substr(0, whole.size() / 2)));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "list it")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    EXPECT_EQ(message_of(*wire.turns), std::string(llm::kCutOffText));
    EXPECT_TRUE(wire.turns->desktop->named("agent://done").empty());
    EXPECT_EQ(wire.turns->turn_rows().at(0).outcome, "error");
    // A tool call that arrived only in part must not run, and the turn row therefore counts none.
    EXPECT_EQ(wire.turns->turn_rows().at(0).tool_calls, 0);
}

TEST(TurnWire, AStreamSilentPastTheIdleLimitEndsAsAnError) {
    // The idle limit is shortened to 300 ms so that the test does not wait for the normal one.
    WireApp wire(std::chrono::milliseconds(300));
    auto gate = std::make_shared<llm::testing::Gate>();
    wire.server.on("POST", "/chat/completions",
                   Reply::sse(FakeProvider::stream("local_think.sse")).pieces(200).hold_at(1, gate));
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "hi")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    // Opened only after the turn has ended, so the silence alone can have ended it; opening then
    // releases the reply still held in the server.
    gate->open();
    // Checks only that some message was shown; its wording is not fixed here.
    EXPECT_FALSE(message_of(*wire.turns).empty());
    EXPECT_EQ(wire.turns->turn_rows().at(0).outcome, "error");
}

TEST(TurnWire, ASecondTasksTurnRunsWhileTheFirstStreams) {
    WireApp wire;
    auto gate = std::make_shared<llm::testing::Gate>();
    const std::string stream = FakeProvider::stream("local_think.sse");
    // One handler serves both tasks and tells them apart by the request body: only the first
    // task's conversation contains "slow one", so only its reply is held.
    wire.server.on("POST", "/chat/completions", [gate, stream](const llm::testing::Recorded& request) {
        Reply reply = Reply::sse(stream).pieces(200);
        if (request.body.find("slow one") != std::string::npos) reply.hold_at(1, gate);
        return reply;
    });
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, "slow one")).ok());
    // Waits until the first reply is really held; otherwise the second turn might start before the
    // first was streaming and the test would prove nothing.
    gate->wait_reached();
    ASSERT_TRUE(wire.turns->call("send_message", send_args(2, "fast one")).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(2));
    auto done = wire.turns->desktop->named("agent://done");
    // Exactly one finished turn, and it is task 2, which shows that task 1 is still open and did
    // not block it.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["task"], 2);
    // Must come before the wait for task 1, whose stream cannot continue while the gate is closed.
    gate->open();
    ASSERT_TRUE(wire.turns->wait_turn_end(1));
    EXPECT_EQ(wire.turns->desktop->named("agent://done").size(), 2u);
}

TEST(TurnWire, TheAppTheModelRendersIsShownAndSavedInTheLibrary) {
    WireApp wire;
    TurnApp& turns = *wire.turns;
    const std::string page =
        "<!doctype html><html><head><title>Clock</title></head><body><p>tick</p></body></html>";
    // Shared through a pointer because the handler is a copied callable, and atomic because it
    // runs outside the test's own thread.
    auto served = std::make_shared<std::atomic<int>>(0);
    wire.server.on("POST", "/chat/completions", [served, page](const llm::testing::Recorded&) {
        // The old value decides: the first request sees 0 and gets the tool call, the second sees
        // 1 and gets the closing answer.
        if ((*served)++ == 0)
            return Reply::sse(
                       tool_call_stream("call_render", "render_ui", {{"title", "Clock"}, {"html", page}}))
                .pieces(40);
        return Reply::sse(answer_stream("Here is your clock."));
    });
    ASSERT_TRUE(turns.call("send_message", send_args(1, "make a clock")).ok());
    ASSERT_TRUE(turns.wait_turn_end(1));

    auto render = turns.desktop->named("agent://render");
    ASSERT_EQ(render.size(), 1u) << message_of(turns);
    EXPECT_EQ(render[0].payload["title"], "Clock");
    EXPECT_TRUE(render[0].payload["app"].is_null()) << "a new app has no library id yet";
    EXPECT_EQ(render[0].payload["task"], 1);
    EXPECT_EQ(turns.screen->page(render[0].payload["id"].get<std::string>()), page);
    auto done = turns.desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["text"], "Here is your clock.");
    EXPECT_EQ(done[0].payload["rendered"], true);

    // The model was told in the provider's own format that the app is on screen.
    auto requests = wire.server.requests();
    // One request brings the tool call and one follows with its result, which matches the 2 steps
    // in the turn row below.
    ASSERT_EQ(requests.size(), 2u);
    const Json last = parse_json(requests[1].body).value()["messages"].back();
    EXPECT_EQ(last["role"], "tool");
    // The id has to be the one from the streamed call, since the format pairs a result with its
    // call by this field.
    EXPECT_EQ(last["tool_call_id"], "call_render");
    EXPECT_EQ(last["content"], "The interface is now on screen.");

    // Saved in the library file as the task's app.
    auto apps = turns.app.store->list_apps();
    ASSERT_TRUE(apps.has_value());
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ(apps->at(0).title, "Clock");
    // The library keeps the user's own message as the prompt, while the title comes from the
    // model.
    EXPECT_EQ(apps->at(0).prompt, "make a clock");
    auto saved = turns.app.store->get(apps->at(0).id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->html, page);
    auto rows = turns.turn_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "ok");
    // Calls and steps are counted separately: a single tool call takes two steps, because the
    // model answers once more after it.
    EXPECT_EQ(rows[0].tool_calls, 1);
    EXPECT_EQ(rows[0].steps, 2);
}

}  // namespace
}  // namespace brelin::testing
