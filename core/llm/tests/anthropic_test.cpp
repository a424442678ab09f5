#include "core/llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "core/llm/model_call.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::llm {
namespace {

using nlohmann::json;
using testing::FakeProvider;
using testing::RecordingSink;
using testing::Reply;
using testing::run_awaitable;

// A conversation with every kind of block: a thinking block from an earlier answer, a tool call and its
// (empty) result, a picture, an empty text.
std::vector<ChatMessage> history() {
    return {
        {MessageRole::User, {AnswerBlock::text("Make me a kitchen timer"), AnswerBlock::text("")}},
        {MessageRole::Assistant,
         {AnswerBlock::native({{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig=="}}, false),
          AnswerBlock::native(json::array({{{"type", "reasoning.text"}}}), true), AnswerBlock::text("On it."),
          AnswerBlock::tool_call({"toolu_1", "list_apps", {{"query", "timer"}}})}},
        {MessageRole::User,
         {AnswerBlock::tool_result({"toolu_1", "", false}), AnswerBlock::image("image/png", "iVBORw0KGgo=")}},
        {MessageRole::Assistant, {AnswerBlock::text("")}},
    };
}

std::vector<ToolDef> tools() {
    return {{"render_ui",
             "Shows a page.",
             {{"type", "object"}, {"properties", {{"html", {{"type", "string"}}}}}},
             true},
            {"list_apps", "Lists apps.", {{"type", "object"}}, false}};
}

TEST(AnthropicBody, EqualsTheGoldenRequest) {
    ModelConnection c{.provider = ProviderKind::Anthropic,
                      .base_url = "https://api.anthropic.com",
                      .model = "claude-sonnet-4-6",
                      .effort = "xhigh"};
    const auto messages = history();
    const auto defs = tools();
    const ModelRequest request{"You build apps.", messages, defs, 200000, false};
    const json golden = json::parse(R"J({
      "cache_control": {"type": "ephemeral"},
      "max_tokens": 64000,
      "messages": [
        {"role": "user", "content": [{"type": "text", "text": "Make me a kitchen timer"}]},
        {"role": "assistant", "content": [
          {"type": "thinking", "thinking": "plan", "signature": "sig=="},
          {"type": "text", "text": "On it."},
          {"type": "tool_use", "id": "toolu_1", "name": "list_apps", "input": {"query": "timer"}}]},
        {"role": "user", "content": [
          {"type": "tool_result", "tool_use_id": "toolu_1", "content": "(empty)", "is_error": false},
          {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}]}
      ],
      "model": "claude-sonnet-4-6",
      "output_config": {"effort": "high"},
      "stream": true,
      "system": [{"type": "text", "text": "You build apps.", "cache_control": {"type": "ephemeral"}}],
      "tools": [
        {"name": "render_ui", "description": "Shows a page.", "eager_input_streaming": true,
         "input_schema": {"type": "object", "properties": {"html": {"type": "string"}}}},
        {"name": "list_apps", "description": "Lists apps.", "input_schema": {"type": "object"}}
      ]
    })J");
    EXPECT_EQ(anthropic_messages_body(c, request, false), golden);

    // Without thinking: the thinking block goes, and so would a message left empty.
    json without = golden;
    without["messages"][1]["content"].erase(0);
    EXPECT_EQ(anthropic_messages_body(c, request, true), without);
}

TEST(AnthropicBody, FollowsTheModelRules) {
    struct Case {
        std::string model;
        std::string effort;
        std::uint32_t max_tokens;
        bool light;
        json expected;  // the members checked; null means absent
    };
    const json absent;
    const Case cases[] = {
        {"claude-3-haiku", "", 32000, false, {{"max_tokens", 8192}, {"output_config", absent}}},
        {"claude-sonnet-4-6",
         "",
         200000,
         false,
         {{"max_tokens", 64000}, {"output_config", {{"effort", "high"}}}}},
        {"claude-sonnet-4-6", "", 1000, false, {{"max_tokens", 1000}}},
        {"claude-opus-4-6", "xhigh", 1000, false, {{"output_config", {{"effort", "high"}}}}},
        {"claude-opus-4-7", "xhigh", 1000, false, {{"output_config", {{"effort", "xhigh"}}}}},
        {"claude-opus-4-5", "max", 1000, false, {{"output_config", {{"effort", "high"}}}}},
        {"claude-opus-4-7", "turbo", 1000, false, {{"output_config", {{"effort", "high"}}}}},
        {"claude-opus-4-7",
         "max",
         1000,
         true,
         {{"output_config", {{"effort", "low"}}}, {"thinking", {{"type", "disabled"}}}}},
        {"claude-sonnet-5-5-latest", "", 1000, true, {{"thinking", {{"type", "between_tools"}}}}},
        {"claude-3-opus", "", 1000, true, {{"thinking", absent}}},
        {"claude-opus-4-6", "", 1000, true, {{"thinking", {{"type", "disabled"}}}}},
        {"claude-opus-4-6", "", 1000, false, {{"thinking", absent}, {"fallbacks", absent}}},
        {"claude-opus-5", "", 1000, false, {{"fallbacks", "default"}}},
        {"claude-opus-5-1", "", 1000, false, {{"fallbacks", absent}}},
        {"MiniMax-M2",
         "",
         1000,
         true,
         {{"system", "sys"}, {"cache_control", absent}, {"thinking", absent}, {"output_config", absent}}},
    };
    for (const auto& c : cases) {
        ModelConnection connection{.provider = ProviderKind::Anthropic, .model = c.model, .effort = c.effort};
        const ModelRequest request{"sys", {}, {}, c.max_tokens, c.light};
        const json body = anthropic_messages_body(connection, request, false);
        for (const auto& [key, value] : c.expected.items()) {
            if (value.is_null()) {
                EXPECT_FALSE(body.contains(key)) << c.model << " " << key;
            } else {
                EXPECT_EQ(body.value(key, json()), value) << c.model << " " << key;
            }
        }
    }
    ModelConnection claude{.model = "claude-sonnet-4-6"};
    EXPECT_EQ(anthropic_messages_body(claude, {"", {}, {}, 10, false}, false)["system"], "");
}

TEST(AnthropicRequest, PicksTheUrlAndHeaders) {
    ModelConnection c{.provider = ProviderKind::Anthropic,
                      .base_url = "https://example.test/v1",
                      .model = "claude-opus-5",
                      .api_key = "ak"};
    auto request = anthropic_messages_request(c, {"", {}, {}, 10, false}, false);
    EXPECT_EQ(request.url, "https://example.test/v1/messages");
    std::vector<std::string> names;
    for (const auto& h : request.headers) names.push_back(h.name + "=" + h.value);
    EXPECT_EQ(names, (std::vector<std::string>{"content-type=application/json", "x-api-key=ak",
                                               "anthropic-version=2023-06-01",
                                               "anthropic-beta=server-side-fallback-2026-07-01"}));

    ModelConnection go{.provider = ProviderKind::OpenCodeGo,
                       .base_url = "https://go.test",
                       .model = "qwen3",
                       .api_key = "gk",
                       .session = "s-1"};
    request = anthropic_messages_request(go, {"", {}, {}, 10, false}, false);
    EXPECT_EQ(request.url, "https://go.test/v1/messages");
    names.clear();
    for (const auto& h : request.headers) names.push_back(h.name + "=" + h.value);
    EXPECT_EQ(names, (std::vector<std::string>{"content-type=application/json", "x-api-key=gk",
                                               "anthropic-version=2023-06-01", "Authorization=Bearer gk",
                                               "x-opencode-session=s-1"}));
}

TEST(AnthropicCall, StreamsThinkingTextAndAToolCall) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
        FakeProvider server;
        server.on("POST", "/v1/messages",
                  Reply::sse(FakeProvider::stream("anthropic_tool_use.sse")).pieces(piece));
        auto debug = std::make_shared<testing::RecordingDebugSink>();
        auto connection = testing::connection_to(server, ProviderKind::Anthropic, "claude-sonnet-4-6");
        connection.debug = debug;
        const auto messages = history();
        const ModelRequest request{"You build apps.", messages, {}, 4096, false};
        RecordingSink sink;
        const StreamSink callback = sink.sink();
        auto answer = run_awaitable(stream_model_call(connection, request, callback));
        ASSERT_TRUE(answer) << answer.error();

        EXPECT_EQ(answer->stop, StopReason::tool_use());
        EXPECT_EQ(answer->usage, (Usage{472, 89, 3000, 1200}));
        ASSERT_EQ(answer->blocks.size(), 3u);
        EXPECT_EQ(
            answer->blocks[0],
            AnswerBlock::native({{"type", "thinking"},
                                 {"thinking", "The person wants a timer. I'll write one page."},
                                 {"signature", "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}},
                                false));
        EXPECT_EQ(answer->blocks[1], AnswerBlock::text("Here is your kitchen timer — ready in a moment."));
        EXPECT_EQ(
            answer->blocks[2],
            AnswerBlock::tool_call({"toolu_01T1x1fJ34qAmk2tNTrN7Up6",
                                    "render_ui",
                                    {{"title", "Kitchen timer"}, {"html", "<!doctype html><p>5:00</p>"}}}));
        EXPECT_EQ(
            sink.events,
            (std::vector<std::string>{
                "thinking", "thinking", "text:Here is your ", "text:kitchen timer — ready in a moment.",
                "started:render_ui", "input:render_ui:", "input:render_ui:{\"title\": \"Kitchen timer\", ",
                "input:render_ui:{\"title\": \"Kitchen timer\", \"html\": \"<!doctype html><p>5:00</p>\"}"}));

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(parse_json(requests[0].body).value(), anthropic_messages_body(connection, request, false));
        EXPECT_EQ(requests[0].header("x-api-key"), "test-key");
        EXPECT_FALSE(requests[0].has_header("Authorization"));

        const auto sent = debug->of_kind("request");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].a, "anthropic");
        EXPECT_EQ(sent[0].b, server.base_url() + "/v1/messages claude-sonnet-4-6");
        EXPECT_EQ(sent[0].c.find("test-key"), std::string::npos);
        EXPECT_EQ(debug->of_kind("sse").size(), 18u);  // every event of the recorded stream
        const auto responses = debug->of_kind("event:response");
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].a, R"({"stop":"ToolUse"})");
    }
}

TEST(AnthropicCall, RetriesOnceWithoutThinkingOnASignatureFailure) {
    FakeProvider server;
    std::atomic<int> calls{0};
    server.on("POST", "/v1/messages", [&](const testing::Recorded&) {
        if (calls++ == 0) {
            return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error",
                "message":"messages.1.content.0: Invalid `signature` in `thinking` block"}})");
        }
        return Reply::sse(FakeProvider::stream("anthropic_tool_use.sse"));
    });
    auto debug = std::make_shared<testing::RecordingDebugSink>();
    auto connection = testing::connection_to(server, ProviderKind::Anthropic, "claude-sonnet-4-6");
    connection.debug = debug;
    const auto messages = history();
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    auto answer = run_awaitable(stream_model_call(connection, {"", messages, {}, 100, false}, callback));
    ASSERT_TRUE(answer) << answer.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("\"signature\":\"sig==\""), std::string::npos);
    EXPECT_EQ(requests[1].body.find("\"thinking\""), std::string::npos);
    EXPECT_TRUE(debug->of_kind("event:error").empty());
    EXPECT_EQ(debug->of_kind("event:response").size(), 1u);
}

TEST(AnthropicCall, ReturnsOtherFailuresAtOnce) {
    FakeProvider server;
    server.on("POST", "/v1/messages",
              Reply::json(400, R"({"error":{"message":"thinking is not supported by this model"}})"));
    auto debug = std::make_shared<testing::RecordingDebugSink>();
    auto connection = testing::connection_to(server, ProviderKind::Anthropic, "claude-sonnet-4-6");
    connection.debug = debug;
    const StreamSink ignore = [](const StreamEvent&) {};
    auto answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 100, false}, ignore));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "400 thinking is not supported by this model");
    EXPECT_EQ(server.requests().size(), 1u);
    const auto errors = debug->of_kind("event:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].a, R"({"message":"400 thinking is not supported by this model"})");
    EXPECT_TRUE(debug->of_kind("report").empty());  // the provider's answer, not a local error

    auto without_key = connection;
    without_key.api_key.reset();
    answer = run_awaitable(stream_model_call(without_key, {"", {}, {}, 100, false}, ignore));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No API key. Type /model-login to add one.");
    EXPECT_EQ(server.requests().size(), 1u);
    const auto reports = debug->of_kind("report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].a, "llm");
    EXPECT_EQ(reports[0].c, "Anthropic claude-sonnet-4-6");
}

ModelAnswer read_events(const std::vector<std::string>& events,
                        std::vector<std::string>* sink_events = nullptr, std::string* failure = nullptr) {
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    AnthropicReader reader(callback);
    for (const auto& e : events) {
        if (auto handled = reader.handle(e); !handled) {
            if (failure != nullptr) *failure = handled.error();
            break;
        }
    }
    if (sink_events != nullptr) *sink_events = sink.events;
    return reader.finish().value();
}

TEST(AnthropicReader, AStreamEndingBeforeItsEndIsCutOff) {
    const std::string text_start =
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
    const std::string text_delta =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Half an"}})";
    // What arrived is kept; the stop reason says the answer is not whole.
    auto cut = read_events({text_start, text_delta});
    EXPECT_EQ(cut.stop, StopReason::cut_off());
    EXPECT_EQ(cut.blocks, std::vector<AnswerBlock>{AnswerBlock::text("Half an")});
    EXPECT_EQ(read_events({}).stop, StopReason::cut_off());
    // Either end marker makes the answer whole.
    EXPECT_EQ(read_events({text_start, text_delta, R"({"type":"message_stop"})"}).stop,
              StopReason::end_turn());
    EXPECT_EQ(
        read_events({text_start, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}).stop,
        StopReason::max_tokens());
}

TEST(AnthropicReader, KeepsSlotsByIndex) {
    std::vector<std::string> events;
    auto answer = read_events(
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lost"}})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"x"}})",
         R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
         R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"a\": "}})",
         R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"u","name":"m"}})",
         R"({"type":"content_block_start","index":5,"content_block":{"type":"redacted_thinking","data":"xyz"}})",
         "not json", R"({"type":"ping"})",
         // A delta naming no block is dropped, not applied to block 0.
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"y"}})",
         R"({"type":"message_stop"})"},
        &events);
    EXPECT_EQ(answer.stop, StopReason::end_turn());
    ASSERT_EQ(answer.blocks.size(), 3u);
    EXPECT_EQ(answer.blocks[0], AnswerBlock::tool_call({"t", "n", {{"__invalid_json", "{\"a\":"}}}));
    EXPECT_EQ(answer.blocks[1], AnswerBlock::tool_call({"u", "m", json::object()}));
    EXPECT_EQ(answer.blocks[2], AnswerBlock::native({{"type", "redacted_thinking"}, {"data", "xyz"}}, false));
    EXPECT_EQ(events, (std::vector<std::string>{"started:n", "input:n:{\"a\": ", "started:m"}));
}

TEST(AnthropicReader, RefusalDropsTheBlocks) {
    std::vector<std::string> events;
    auto answer = read_events(
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Sure, "}})",
         R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"category":"cyber","explanation":"Not this one."}},"usage":{"output_tokens":5}})"},
        &events);
    EXPECT_EQ(answer.stop, StopReason::refusal("Not this one."));
    EXPECT_TRUE(answer.blocks.empty());
    EXPECT_EQ(answer.usage.output_tokens, 5u);
    EXPECT_EQ(events, (std::vector<std::string>{"text:Sure, "}));

    answer = read_events(
        {R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"category":"cyber"}}})"});
    EXPECT_EQ(answer.stop, StopReason::refusal("cyber"));
    answer = read_events({R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})"});
    EXPECT_EQ(answer.stop, StopReason::other("pause_turn"));
    answer = read_events({R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"});
    EXPECT_EQ(answer.stop, StopReason::max_tokens());
}

TEST(AnthropicReader, ErrorEventsAndBounds) {
    std::string failure;
    read_events({R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}, nullptr,
                &failure);
    EXPECT_EQ(failure, "Overloaded");
    read_events({R"({"type":"error","error":{"type":"overloaded_error"}})"}, nullptr, &failure);
    EXPECT_EQ(failure, "stream error");
    read_events({R"({"type":"content_block_start","index":99999999,"content_block":{"type":"text"}})"},
                nullptr, &failure);
    EXPECT_EQ(failure, "The answer has more than 4096 blocks; reading stopped.");
}

}  // namespace
}  // namespace brelin::llm
