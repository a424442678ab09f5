#pragma once
// The data every conversation with a language model is made of, whatever the provider's wire format: messages
// and their blocks, tool calls and results, one call's request, its answer and the progress events it
// streams. Plain values; none is shared between threads while it is being changed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/llm/tool_def.hpp"

namespace brelin::llm {

enum class MessageRole { User, Assistant };

// "user" or "assistant", as on every wire.
std::string_view role_name(MessageRole role);

struct ToolCall {
    std::string id;  // the provider's id, kept exactly; the matching ToolResult repeats it
    std::string name;
    nlohmann::json input = nlohmann::json::object();  // always an object once an answer has been read
    bool operator==(const ToolCall&) const = default;
};

struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};

// One block of a message or of an answer.
struct AnswerBlock {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Image {
        std::string media_type;  // "image/png"
        std::string data;        // standard Base64, no "data:" prefix
        bool operator==(const Image&) const = default;
    };
    // Provider state that only one wire format understands, sent back unchanged on that wire: an Anthropic
    // block the client does not model (thinking with its signature, redacted thinking, ...) when
    // `reasoning_details` is false; an OpenAI-compatible service's "reasoning_details" list when true.
    struct Native {
        nlohmann::json value;
        bool reasoning_details = false;
        bool operator==(const Native&) const = default;
    };

    std::variant<Text, Image, ToolCall, ToolResult, Native> value;

    static AnswerBlock text(std::string text) { return {Text{std::move(text)}}; }
    static AnswerBlock image(std::string media_type, std::string data) {
        return {Image{std::move(media_type), std::move(data)}};
    }
    static AnswerBlock tool_call(ToolCall call) { return {std::move(call)}; }
    static AnswerBlock tool_result(ToolResult result) { return {std::move(result)}; }
    static AnswerBlock native(nlohmann::json value, bool reasoning_details) {
        return {Native{std::move(value), reasoning_details}};
    }

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }
    bool operator==(const AnswerBlock&) const = default;
};

struct ChatMessage {
    MessageRole role = MessageRole::User;
    std::vector<AnswerBlock> content;
    bool operator==(const ChatMessage&) const = default;
};

// Token counts of one call; zero when the provider did not report them.
struct Usage {
    std::uint64_t input_tokens = 0;  // not read from the prompt cache
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    bool operator==(const Usage&) const = default;
};

// The text a person reads when an answer stopped before the provider ended it.
inline constexpr std::string_view kCutOffText = "The model's answer was cut off.";

struct StopReason {
    // CutOff: the stream ended before the provider's end of the answer (the connection closed mid-answer, a
    // page or an empty body in place of a stream, a last event never completed). The answer holds what
    // arrived; it is not a finished answer.
    enum class Kind { EndTurn, ToolUse, MaxTokens, Refusal, Other, CutOff };
    Kind kind = Kind::EndTurn;
    std::string text;  // Refusal: the provider's explanation; Other: the reason as the provider named it

    static StopReason end_turn() { return {Kind::EndTurn, {}}; }
    static StopReason tool_use() { return {Kind::ToolUse, {}}; }
    static StopReason max_tokens() { return {Kind::MaxTokens, {}}; }
    static StopReason refusal(std::string text) { return {Kind::Refusal, std::move(text)}; }
    static StopReason other(std::string text) { return {Kind::Other, std::move(text)}; }
    static StopReason cut_off() { return {Kind::CutOff, {}}; }
    bool operator==(const StopReason&) const = default;
};

// How a stop reason reads in diagnostic output: "EndTurn", "ToolUse", "MaxTokens", "CutOff", and for the two
// with a text the name followed by the text quoted with backslash escapes: Refusal("content filter").
std::string stop_reason_debug(const StopReason& stop);

struct ModelAnswer {
    StopReason stop;
    std::vector<AnswerBlock> blocks;  // Text, ToolCall and Native blocks in the order the model produced them
    Usage usage;
};

// One progress event of a streaming call. The views point into the call's own buffers and are valid only
// while the sink runs: a sink that keeps a text copies it. ToolInput's `input` is the whole input so far, not
// the new piece (handed as a view so that a long streamed input costs no copy per event).
struct StreamEvent {
    struct Text {
        std::string_view text;
    };
    struct Thinking {};
    struct ToolStarted {
        std::string_view name;
    };
    struct ToolInput {
        std::string_view name;
        std::string_view input;
    };
    std::variant<Text, Thinking, ToolStarted, ToolInput> value;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

// Called on the call's own task, one event at a time, in order; never concurrently.
using StreamSink = std::function<void(const StreamEvent&)>;

// What one model call is asked; borrows everything from the caller for the duration of the call.
struct ModelRequest {
    std::string_view system;
    std::span<const ChatMessage> messages;
    std::span<const ToolDef> tools;
    std::uint32_t max_tokens = 0;
    bool light = false;  // a small side question: the provider is asked for its lowest effort
};

// The texts of the Text blocks, in order, joined with "\n\n" (empty texts are joined like any other).
std::string text_of_blocks(std::span<const AnswerBlock> blocks);

// Copies of the ToolCall blocks, in order.
std::vector<ToolCall> tool_calls_of_blocks(std::span<const AnswerBlock> blocks);

// The input text a provider streamed for a tool call, as the call's `input`: empty (after trimming) gives {};
// a JSON object gives itself; anything else gives {"__invalid_json": the first 200 characters of the trimmed
// text}. An input nested deeper than the JSON reader takes fails with a text: the call fails with it.
std::expected<nlohmann::json, std::string> parse_tool_input(std::string_view text);

// A rough token count of one block, for keeping a conversation inside the model's context window.
std::uint64_t estimate_block_tokens(const AnswerBlock& block);

// Steps through `definitions` from `position` (advanced past what it looks at) and yields a copy of the next
// definition that may still be offered: not in `held`, not "request_tools"/"find_tools", not
// "render_ui"/"render_openui", and not in `excluded` (when that is not empty). Nothing when exhausted.
std::optional<ToolDef> next_kept_argument(std::span<const ToolDef> definitions, std::size_t& position,
                                          std::span<const std::string> held,
                                          std::span<const std::string> excluded);

}  // namespace brelin::llm
