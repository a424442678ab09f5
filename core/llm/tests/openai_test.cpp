#include "core/llm/openai.hpp"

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

TEST(ChatCompletionsBody, BuildsMessagesAsTheWireWantsThem) {
    ModelConnection c{.provider = ProviderKind::OpenAi, .model = "gpt-4.1"};
    const std::vector<ChatMessage> messages = {
        {MessageRole::User,
         {AnswerBlock::text("first"), AnswerBlock::image("image/jpeg", "/9j/"),
          AnswerBlock::tool_result({"c1", "42", true}), AnswerBlock::text("second"),
          AnswerBlock::tool_call({"x", "y", json::object()})}},
        {MessageRole::User, {AnswerBlock::tool_result({"c2", "only", false})}},
        {MessageRole::Assistant,
         {AnswerBlock::tool_call({"c3", "list_apps", {{"q", "a"}}}),
          AnswerBlock::native(json::array({{{"type", "reasoning.text"}}}), true)}},
        {MessageRole::Assistant, {}},
    };
    const std::vector<ToolDef> tools = {{"list_apps", "Lists.", {{"type", "object"}}, true}};
    const json expected = json::parse(R"J({
      "messages": [
        {"role": "system", "content": ""},
        {"role": "tool", "tool_call_id": "c1", "content": "42"},
        {"role": "user", "content": [
          {"type": "text", "text": "first\n\nsecond"},
          {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/"}}]},
        {"role": "tool", "tool_call_id": "c2", "content": "only"},
        {"role": "assistant", "content": "", "tool_calls": [
          {"id": "c3", "type": "function", "function": {"name": "list_apps", "arguments": "{\"q\":\"a\"}"}}]},
        {"role": "assistant", "content": ""}
      ],
      "model": "gpt-4.1",
      "stream": true,
      "stream_options": {"include_usage": true},
      "tools": [{"type": "function", "function": {"name": "list_apps", "description": "Lists.",
                 "parameters": {"type": "object"}}}]
    })J");
    EXPECT_EQ(chat_completions_body(c, {"", messages, tools, 100, false}), expected);
}

TEST(ChatCompletionsBody, ProviderRules) {
    const ModelRequest empty{"sys", {}, {}, 1, false};
    ModelConnection mistral{.provider = ProviderKind::Mistral, .model = "mistral-large"};
    EXPECT_FALSE(chat_completions_body(mistral, empty).contains("stream_options"));
    EXPECT_FALSE(chat_completions_body(mistral, empty).contains("tools"));

    ModelConnection router{.provider = ProviderKind::OpenRouter, .model = "~anthropic/claude-sonnet-4.6"};
    EXPECT_EQ(chat_completions_body(router, empty)["cache_control"], json({{"type", "ephemeral"}}));
    router.model = "openai/gpt-5";
    EXPECT_FALSE(chat_completions_body(router, empty).contains("cache_control"));
    router.model = "anthropic/";
    EXPECT_TRUE(chat_completions_body(router, empty).contains("cache_control"));
    ModelConnection openai{.provider = ProviderKind::OpenAi, .model = "anthropic/claude"};
    EXPECT_FALSE(chat_completions_body(openai, empty).contains("cache_control"));

    // OpenRouter gets the last reasoning details back on the assistant message; no one else does.
    const std::vector<ChatMessage> messages = {
        {MessageRole::Assistant,
         {AnswerBlock::native(json::array({1}), true), AnswerBlock::text("a"),
          AnswerBlock::native(json::array({2}), true)}}};
    router.model = "x";
    EXPECT_EQ(chat_completions_body(router, {"", messages, {}, 1, false})["messages"][1]["reasoning_details"],
              json::array({2}));
    EXPECT_FALSE(chat_completions_body(openai, {"", messages, {}, 1, false})["messages"][1].contains(
        "reasoning_details"));
}

TEST(PartialTagSuffix, CountsPossibleTagStarts) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 0},        {"abc", 0},    {"a<", 1},  {"a</", 2},      {"a<th", 3},
        {"a</thin", 6}, {"<think", 6}, {"a<x", 0}, {"a</think", 7},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(partial_tag_suffix(text), n) << text;
}

struct Fed {
    std::vector<std::string> events;
    ModelAnswer answer;
};

Fed feed_text(const std::vector<std::string>& pieces) {
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    ChatReader reader(callback, false);
    for (const auto& p : pieces) reader.push_answer_text(p);
    Fed fed;
    fed.answer = reader.finish().value();
    fed.events = sink.events;
    return fed;
}

TEST(ChatReader, SplitsThinkTagsAcrossPieces) {
    using V = std::vector<std::string>;
    auto fed = feed_text({"Hi <th", "ink>plan", " more</th", "ink> there"});
    EXPECT_EQ(fed.events, (V{"text:Hi ", "thinking", "thinking", "thinking", "text: there"}));
    EXPECT_EQ(fed.answer.blocks, std::vector<AnswerBlock>{AnswerBlock::text("Hi  there")});

    // Reasoning without an opening tag: only the text after the closing tag stays, though the rest was sent.
    fed = feed_text({"I should greet.", "</think>\n\nHello!"});
    EXPECT_EQ(fed.events, (V{"text:I should greet.", "thinking", "text:Hello!"}));
    EXPECT_EQ(fed.answer.blocks, std::vector<AnswerBlock>{AnswerBlock::text("Hello!")});

    // A stream that ends inside reasoning keeps only what came before it.
    fed = feed_text({"Answer <think>never closed"});
    EXPECT_EQ(fed.answer.blocks, std::vector<AnswerBlock>{AnswerBlock::text("Answer ")});

    // A lone "<" at the very end stays in the answer without a Text event of its own.
    fed = feed_text({"  \n a <", "b <"});
    EXPECT_EQ(fed.events, (V{"text:a ", "text:<b "}));
    EXPECT_EQ(fed.answer.blocks, std::vector<AnswerBlock>{AnswerBlock::text("a <b <")});
}

TEST(ChatReader, AssemblesToolCallsByPosition) {
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    ChatReader reader(callback, false);
    const char* chunks[] = {
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"{\"x\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"first","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":{"y":2}}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"new","function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"renamed","arguments":null}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})",
        "[DONE]",
        R"({"choices":[{"delta":{"content":"after done"}}]})",
    };
    for (const char* chunk : chunks) {
        auto handled = reader.handle_event(chunk);
        ASSERT_TRUE(handled);
        if (!*handled) break;
    }
    const auto answer = reader.finish().value();
    EXPECT_EQ(answer.stop, StopReason::tool_use());
    EXPECT_EQ(answer.usage, (Usage{70, 20, 30, 0}));
    ASSERT_EQ(answer.blocks.size(), 2u);
    EXPECT_EQ(answer.blocks[0], AnswerBlock::tool_call({"call_0", "first", json::object()}));
    EXPECT_EQ(answer.blocks[1], AnswerBlock::tool_call({"b", "second", {{"y", 2}}}));
    EXPECT_EQ(sink.events,
              (std::vector<std::string>{"started:second", "input:second:{\"x\"", "started:first",
                                        "input:first:", "input:second:{\"x\":1}", "input:second:{\"y\":2}"}));
}

TEST(ChatReader, StopReasonsErrorsAndUsage) {
    const StreamSink ignore = [](const StreamEvent&) {};
    struct Case {
        std::vector<std::string> chunks;
        StopReason stop;
    };
    const Case cases[] = {
        {{R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"}, StopReason::end_turn()},
        {{R"({"choices":[{"delta":{},"finish_reason":"length"}]})"}, StopReason::max_tokens()},
        {{R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})"},
         StopReason::refusal("content filter")},
        {{R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}, StopReason::other("tool_calls")},
        {{R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", "[DONE]"},
         StopReason::tool_use()},
        {{R"({"choices":[]})", "not json", R"({"usage":5})", "[DONE]"}, StopReason::end_turn()},
        // Neither "[DONE]" nor a finish reason: the answer was cut off, whatever it holds.
        {{R"({"choices":[{"delta":{"content":"x"}}]})"}, StopReason::cut_off()},
        {{R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"},
         StopReason::cut_off()},
        {{R"({"choices":[]})"}, StopReason::cut_off()},
    };
    for (const auto& c : cases) {
        ChatReader reader(ignore, false);
        for (const auto& chunk : c.chunks) ASSERT_TRUE(reader.handle_event(chunk));
        const auto answer = reader.finish().value();
        EXPECT_EQ(answer.stop, c.stop) << c.chunks[0];
        if (c.stop == StopReason::tool_use()) {
            EXPECT_TRUE(answer.blocks.empty());  // the nameless call is dropped
        }
    }
    ChatReader failing(ignore, false);
    EXPECT_EQ(failing.handle_event(R"({"error":{"message":"context too long"}})").error(),
              "context too long");
    EXPECT_EQ(failing.handle_event(R"({"error":"bad"})").error(), "stream error");
    EXPECT_TRUE(failing.handle_event(R"({"error":null})"));
    EXPECT_EQ(failing.handle_document(json::parse(R"({"error":{"code":1}})")).error(), "model error");

    EXPECT_EQ(usage_from_openai(
                  json::parse(R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":30}})")),
              (Usage{0, 0, 30, 0}));
    EXPECT_EQ(
        usage_from_openai(json::parse(
            R"({"input_tokens":100,"output_tokens":7,"input_tokens_details":{"cached_tokens":20},"prompt_tokens_details":{"cache_write_tokens":50}})")),
        (Usage{30, 7, 20, 50}));
}

TEST(ChatReader, ReasoningDetailsMergeAndReturnOnlyWithToolCalls) {
    const StreamSink ignore = [](const StreamEvent&) {};
    ChatReader reader(ignore, true);
    ASSERT_TRUE(reader.handle_event(
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","index":0,"text":"a","format":"x"}]}}]})"));
    ASSERT_TRUE(reader.handle_event(
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","index":0,"text":"b","signature":null},{"type":"reasoning.encrypted","data":"Z"}]}}]})"));
    ASSERT_TRUE(reader.handle_event(
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})"));
    const auto answer = reader.finish().value();
    ASSERT_EQ(answer.blocks.size(), 2u);
    EXPECT_EQ(
        answer.blocks[0],
        AnswerBlock::native(
            json::parse(
                R"([{"type":"reasoning.text","index":0,"text":"ab","format":"x"},{"type":"reasoning.encrypted","data":"Z"}])"),
            true));

    // An item that is not an object is kept as it came, and nothing is ever merged into it.
    ChatReader odd(ignore, true);
    ASSERT_TRUE(
        odd.handle_event(R"({"choices":[{"delta":{"reasoning_details":["plain",{"text":"x"},{"text":"y"}],)"
                         R"("tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})"));
    EXPECT_EQ(odd.finish().value().blocks.at(0),
              AnswerBlock::native(json::parse(R"(["plain",{"text":"xy"}])"), true));

    ChatReader no_tools(ignore, true);
    ASSERT_TRUE(no_tools.handle_event(
        R"({"choices":[{"delta":{"content":"hi","reasoning_details":[{"type":"t"}]}}]})"));
    EXPECT_EQ(no_tools.finish().value().blocks, std::vector<AnswerBlock>{AnswerBlock::text("hi")});
}

TEST(ChatReader, BoundsWhatAServerCanMakeItKeep) {
    const StreamSink ignore = [](const StreamEvent&) {};
    ChatReader calls(ignore, false);
    EXPECT_EQ(calls
                  .handle_event(
                      R"({"choices":[{"delta":{"tool_calls":[{"index":5000000,"function":{"name":"f"}}]}}]})")
                  .error(),
              "The answer has more than 1024 tool calls; reading stopped.");

    ChatReader details(ignore, true);
    json items = json::array();
    for (std::size_t i = 0; i <= ChatReader::kMaxReasoningDetails; ++i) items.push_back({{"index", i}});
    json chunk = {{"choices", json::array({{{"delta", {{"reasoning_details", std::move(items)}}}}})}};
    EXPECT_EQ(details.handle_event(to_json_text(chunk)).error(),
              "The answer has more than 4096 reasoning items; reading stopped.");
}

TEST(ChatCompletionsCall, LocalServerWithThinkTagsSplitAcrossChunks) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
        FakeProvider server;
        server.on("POST", "/chat/completions",
                  Reply::sse(FakeProvider::stream("local_think.sse")).pieces(piece));
        const auto connection = testing::connection_to(server, ProviderKind::Local, "qwen3-8b", std::nullopt);
        const std::vector<ChatMessage> messages = {{MessageRole::User, {AnswerBlock::text("hi")}}};
        RecordingSink sink;
        const StreamSink callback = sink.sink();
        auto answer =
            run_awaitable(stream_model_call(connection, {"sys", messages, {}, 100, false}, callback));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->blocks,
                  std::vector<AnswerBlock>{AnswerBlock::text("Hello! How can I help you today?")});
        EXPECT_EQ(sink.text(), "Hello! How can I help you today?");
        EXPECT_EQ(sink.events.front(), "thinking");
        EXPECT_EQ(answer->stop, StopReason::end_turn());
        EXPECT_EQ(answer->usage, (Usage{24, 31, 0, 0}));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].has_header("Authorization"));
        EXPECT_EQ(parse_json(requests[0].body).value(),
                  chat_completions_body(connection, {"sys", messages, {}, 100, false}));
    }
}

TEST(ChatCompletionsCall, OpenAiToolCallsAndDocuments) {
    FakeProvider server;
    server.on("POST", "/chat/completions",
              Reply::sse(FakeProvider::stream("openai_chat_tool_calls.sse")).pieces(3));
    auto debug = std::make_shared<testing::RecordingDebugSink>();
    auto connection = testing::connection_to(server, ProviderKind::OpenAi, "gpt-4.1", "sk-test");
    connection.session = "sess";
    connection.debug = debug;
    const StreamSink ignore = [](const StreamEvent&) {};
    auto answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 1, false}, ignore));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->stop, StopReason::tool_use());
    EXPECT_EQ(answer->usage, (Usage{300, 61, 512, 0}));
    ASSERT_EQ(answer->blocks.size(), 3u);
    EXPECT_EQ(answer->blocks[0], AnswerBlock::text("Let me look that up."));
    EXPECT_EQ(answer->blocks[1],
              AnswerBlock::tool_call({"call_DdmO9pD3xa9XTPNJ32zg2hcA", "list_apps", {{"query", "timer"}}}));
    EXPECT_EQ(answer->blocks[2],
              AnswerBlock::tool_call(
                  {"call_Kq1pVhBd5qLr0zUe9ZcWm3Tf", "folder_read", {{"path", "notes/today.md"}}}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("x-opencode-session"), "sess");
    EXPECT_EQ(debug->of_kind("request").at(0).a, "openai");
    EXPECT_EQ(debug->of_kind("sse").size(), 11u);

    server.on("POST", "/chat/completions", Reply::json(200, R"({"choices":[{"message":{"role":"assistant",
        "content":"<think>hm</think>Done.","reasoning_content":"hm"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":5,"completion_tokens":2}})"));
    RecordingSink sink;
    const StreamSink callback = sink.sink();
    answer = run_awaitable(stream_model_call(connection, {"", {}, {}, 1, false}, callback));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->blocks, std::vector<AnswerBlock>{AnswerBlock::text("Done.")});
    EXPECT_EQ(sink.events, (std::vector<std::string>{"thinking", "text:Done.", "thinking"}));
    const auto sse = debug->of_kind("sse");
    EXPECT_EQ(sse.back().b, "");  // a whole document is logged once, without an event name
}

TEST(ChatCompletionsCall, NeedsABaseUrl) {
    auto debug = std::make_shared<testing::RecordingDebugSink>();
    ModelConnection c{.provider = *parse_provider("custom:lab"), .model = "m", .debug = debug};
    const StreamSink ignore = [](const StreamEvent&) {};
    auto answer = run_awaitable(stream_model_call(c, {"", {}, {}, 1, false}, ignore));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No base URL configured. Type /model-login to set one.");
    EXPECT_TRUE(debug->of_kind("request").empty());
    ASSERT_EQ(debug->of_kind("report").size(), 1u);
    EXPECT_EQ(debug->of_kind("report")[0].c, "Custom(\"custom:lab\") m");
}

}  // namespace
}  // namespace brelin::llm
