#pragma once
// The Chat Completions client (OpenAI, Mistral, OpenRouter, OpenCode Go's other models, local servers and
// custom OpenAI-compatible services): the request, the reader of the streamed or whole answer, and the call.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http/client.hpp"
#include "core/json_scan.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/model_stream.hpp"
#include "core/llm/provider.hpp"
#include "core/llm/sse.hpp"

namespace brelin::llm {

asio::awaitable<CallResult> chat_completions_call(const ModelConnection& connection,
                                                  const ModelRequest& request, const StreamSink& sink);

nlohmann::json chat_completions_body(const ModelConnection& connection, const ModelRequest& request);

// How many bytes at the end of the text could begin "<think>" or "</think>" (at most 7).
std::size_t partial_tag_suffix(std::string_view text);

// Token counts from a Chat Completions or Responses "usage" object.
Usage usage_from_openai(const nlohmann::json& usage);

// The reader of one answer: visible text with reasoning removed (inline "<think>" sections and reasoning
// members become Thinking events), tool calls assembled by position, OpenRouter's reasoning details.
class ChatReader {
  public:
    // Bounds on what a server can make the reader keep.
    static constexpr std::size_t kMaxToolCalls = 1024;
    static constexpr std::size_t kMaxReasoningDetails = 4096;

    // `secret`: the call's API key, kept out of the debug log. `debug`: where events it cannot read are
    // reported; none: nowhere.
    ChatReader(const StreamSink& sink, bool openrouter, std::string secret = {}, DebugSink* debug = nullptr)
        : sink_(sink), openrouter_(openrouter), secret_(std::move(secret)), debug_(debug) {}

    // One streamed event: false after "[DONE]"; a failure text for an error chunk or an event nested too
    // deep.
    std::expected<bool, std::string> handle_event(std::string_view data);
    // The whole answer as one document.
    std::expected<void, std::string> handle_document(const nlohmann::json& document);
    // The answer; cut off (StopReason::CutOff, what arrived kept) when the stream ended without "[DONE]" and
    // without a finish reason. Fails on a tool input nested too deep.
    std::expected<ModelAnswer, std::string> finish();

    // The pieces, exposed for tests.
    std::expected<void, std::string> handle_chat_delta(const nlohmann::json& delta);
    void push_answer_text(std::string_view piece);
    std::expected<void, std::string> merge_reasoning_details(const nlohmann::json& delta);

  private:
    struct PendingToolCall {
        std::string id, name, arguments;
    };
    // One piece of "tool_calls", as read from the tree or from the scan.
    struct ToolPiece {
        std::optional<std::uint64_t> index;
        const std::string_view* id = nullptr;  // when "id" is a string
        bool has_function = false;
        const std::string_view* name = nullptr;         // when "function"."name" is a string
        const std::string_view* arguments = nullptr;    // when "function"."arguments" is a string
        const std::string* arguments_object = nullptr;  // its compact text when it is an object
    };
    std::expected<void, std::string> apply_tool_piece(const ToolPiece& piece);
    // The hot chunks (text, reasoning text, tool-call pieces) read without building a tree; nothing when
    // the chunk needs the tree.
    std::optional<std::expected<bool, std::string>> handled_fast(std::string_view data);
    JsonScan scan_;
    void append_answer_piece(std::string_view piece);
    std::expected<void, std::string> handle_choice(const nlohmann::json& choice, std::string_view member);

    const StreamSink& sink_;
    bool openrouter_;
    std::string secret_;
    DebugSink* debug_;
    bool ended_ = false;  // "[DONE]", a finish reason or a whole document arrived
    std::string answer_;
    std::string held_;
    bool in_thinking_ = false;
    std::vector<PendingToolCall> calls_;
    nlohmann::json reasoning_details_ = nlohmann::json::array();
    std::unordered_map<std::string, std::size_t> detail_positions_;  // by [index, type] of a kept object
    std::optional<std::string> finish_reason_;
    Usage usage_;
};

}  // namespace brelin::llm
