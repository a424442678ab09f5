#include "core/llm/responses.hpp"

#include <gtest/gtest.h>

#include "core/llm/ask.hpp"
#include "core/llm/model_call.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin::llm {
namespace {

using nlohmann::json;
using testing::FakeProvider;
using testing::RecordingSink;
using testing::Reply;
using testing::run_awaitable;

TEST(ResponsesBody, OneItemPerBlock) {
    ModelConnection c{.provider = ProviderKind::OpenCodeGo, .model = "gpt-5"};
    const std::vector<ChatMessage> messages = {
        {MessageRole::User,
         {AnswerBlock::text("a"), AnswerBlock::text(""), AnswerBlock::image("image/png", "AA=="),
          AnswerBlock::tool_result({"c1", "out", true}), AnswerBlock::native(json::object(), false)}},
        {MessageRole::Assistant,
         {AnswerBlock::text(""), AnswerBlock::text("b"), AnswerBlock::tool_call({"c2", "f", {{"k", 1}}})}},
    };
    const json expected = json::parse(R"J({
      "input": [
        {"role": "user", "content": [{"type": "input_text", "text": "a"}]},
        {"role": "user", "content": [{"type": "input_text", "text": ""}]},
        {"role": "user", "content": [{"type": "input_image", "image_url": "data:image/png;base64,AA=="}]},
        {"type": "function_call_output", "call_id": "c1", "output": "out"},
        {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "b"}]},
        {"type": "function_call", "call_id": "c2", "name": "f", "arguments": "{\"k\":1}"}
      ],
      "instructions": "",
      "model": "gpt-5",
      "store": false,
      "stream": true
    })J");
    EXPECT_EQ(responses_body(c, {"", messages, {}, 1, false}), expected);
    const std::vector<ToolDef> tools = {{"f", "d", {{"type", "object"}}, true}};
    EXPECT_EQ(
        responses_body(c, {"", {}, tools, 1, false})["tools"],
        json::parse(R"([{"type":"function","name":"f","description":"d","parameters":{"type":"object"}}])"));
}

TEST(ResponsesOutput, BlocksAndStopReasons) {
    const json items = json::parse(R"([
        {"type":"reasoning","summary":[]},
        {"type":"message","content":[{"type":"output_text","text":"one "},{"type":"refusal","refusal":"x"},{"type":"output_text","text":"two"}]},
        {"type":"message","content":[]},
        {"type":"function_call","id":"fc_1","name":"f","arguments":"{\"a\":1}"},
        {"type":"function_call","arguments":"[1]"},
        "odd"
    ])");
    const auto blocks = responses_output_blocks(items).value();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], AnswerBlock::text("one two"));
    EXPECT_EQ(blocks[1], AnswerBlock::tool_call({"fc_1", "f", {{"a", 1}}}));
    EXPECT_EQ(blocks[2], AnswerBlock::tool_call({"call", "", {{"__invalid_json", "[1]"}}}));

    const std::vector<AnswerBlock> none;
    EXPECT_EQ(responses_stop_reason("completed", json(), blocks), StopReason::tool_use());
    EXPECT_EQ(responses_stop_reason("completed", json(), none), StopReason::end_turn());
    EXPECT_EQ(responses_stop_reason("", json(), none), StopReason::end_turn());
    EXPECT_EQ(responses_stop_reason("incomplete", json(), none), StopReason::max_tokens());
    EXPECT_EQ(responses_stop_reason("incomplete", json{{"reason", "max_output_tokens"}}, none),
              StopReason::max_tokens());
    EXPECT_EQ(responses_stop_reason("incomplete", json{{"reason", "content_filter"}}, none),
              StopReason::refusal("content filter"));
    EXPECT_EQ(responses_stop_reason("cancelled", json(), none), StopReason::other("cancelled"));
}

TEST(ResponsesReader, UsesFinishedItemsWhenTheFinalOutputIsEmpty) {
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    ResponsesReader reader(callback);
    const char* events[] = {
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","name":"a"}})",
        R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","name":"b"}})",
        R"({"type":"response.function_call_arguments.delta","output_index":3,"delta":"{\"y\""})",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{}"})",
        R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"lost"})",
        R"({"type":"response.function_call_arguments.delta","output_index":3,"delta":":2}"})",
        R"({"type":"response.output_item.done","output_index":3,"item":{"type":"function_call","call_id":"c3","name":"b","arguments":"{\"y\":2}"}})",
        R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","call_id":"c1","name":"a","arguments":"{}"}})",
        R"({"type":"response.completed","response":{"status":"completed","output":[],"usage":{"input_tokens":10,"output_tokens":3}}})",
    };
    for (const char* e : events) ASSERT_TRUE(reader.handle_event(e));
    const auto answer = reader.finish().value();
    ASSERT_EQ(answer.blocks.size(), 2u);
    EXPECT_EQ(answer.blocks[0], AnswerBlock::tool_call({"c1", "a", json::object()}));
    EXPECT_EQ(answer.blocks[1], AnswerBlock::tool_call({"c3", "b", {{"y", 2}}}));
    EXPECT_EQ(answer.stop, StopReason::tool_use());
    EXPECT_EQ(answer.usage, (Usage{10, 3, 0, 0}));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"started:a", "started:b", "input:b:{\"y\"", "input:a:{}",
                                                     "input:b:{\"y\":2}"}));
}

TEST(ResponsesReader, TextDeltasWithoutAFinalResponseAreCutOffAndFailuresStop) {
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    ResponsesReader reader(callback);
    ASSERT_TRUE(reader.handle_event(R"({"type":"response.output_text.delta","delta":" streamed "})"));
    auto answer = reader.finish().value();
    EXPECT_TRUE(answer.blocks.empty());
    EXPECT_EQ(answer.stop, StopReason::cut_off());
    EXPECT_EQ(sink.events, (std::vector<std::string>{"text: streamed "}));

    ResponsesReader failing(callback);
    EXPECT_EQ(failing.handle_event(R"({"type":"response.failed","response":{"error":{"message":"quota"}}})")
                  .error(),
              "quota");
    EXPECT_EQ(failing.handle_event(R"({"type":"response.failed","response":{}})").error(),
              "The response failed.");
    EXPECT_EQ(failing.handle_event(R"({"type":"error","message":"bad input"})").error(), "bad input");
    EXPECT_EQ(failing.handle_event(R"({"type":"error","error":{"message":"nested"}})").error(), "nested");
    EXPECT_EQ(failing.handle_event(R"({"type":"error"})").error(), "stream error");
    EXPECT_FALSE(*failing.handle_event(" [DONE] "));
}

TEST(ResponsesCall, TakesTheBlocksFromTheFinalOutput) {
    FakeProvider server;
    server.on("POST", "/responses", Reply::sse(FakeProvider::stream("openai_responses.sse")).pieces(17));
    auto debug = std::make_shared<testing::RecordingDebugSink>();
    auto connection = testing::connection_to(server, ProviderKind::OpenCodeGo, "GPT-5");
    connection.debug = debug;
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    auto answer = run_awaitable(stream_model_call(connection, {"sys", {}, {}, 1, false}, callback));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->blocks.size(), 2u);
    EXPECT_EQ(answer->blocks[0], AnswerBlock::text("Building your tracker."));
    EXPECT_EQ(answer->blocks[1],
              AnswerBlock::tool_call({"call_zvXNaNo0Pu3dzkRjS0fQ2kSg",
                                      "render_ui",
                                      {{"title", "Habit tracker"}, {"html", "<!doctype html>"}}}));
    EXPECT_EQ(answer->stop, StopReason::tool_use());
    EXPECT_EQ(answer->usage, (Usage{286, 212, 1024, 0}));
    EXPECT_EQ(sink.text(), "Building your tracker.");
    EXPECT_EQ(debug->of_kind("request").at(0).a, "responses");
    const auto body = parse_json(server.requests().at(0).body).value();
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["instructions"], "sys");
}

TEST(ResponsesCall, ARefusalReadsAsDeclined) {
    FakeProvider server;
    server.on("POST", "/responses", Reply::json(200, R"({"id":"resp_1","status":"incomplete",
        "incomplete_details":{"reason":"content_filter"},"output":[],"usage":{"input_tokens":9,"output_tokens":0}})"));
    const auto connection = testing::connection_to(server, ProviderKind::OpenCodeGo, "grok-4");
    auto answer = run_awaitable(ask_once(connection, "sys", "question", 100, true));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The model declined: content filter");
}

}  // namespace
}  // namespace brelin::llm
