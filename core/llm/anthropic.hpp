#pragma once
// The Anthropic Messages client: the request body, the reader of the streamed answer, and the call.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/json_scan.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/model_stream.hpp"
#include "core/llm/provider.hpp"
#include "core/llm/sse.hpp"

namespace brelin::llm {

// Posts the conversation to the Messages API and streams the answer into `sink`. `leave_out_thinking` drops
// earlier thinking blocks from the history (the one retry after a signature failure).
asio::awaitable<CallResult> anthropic_messages_call(const ModelConnection& connection,
                                                    const ModelRequest& request, const StreamSink& sink,
                                                    bool leave_out_thinking);

// The request without sending it: URL, headers and body.
http::Request anthropic_messages_request(const ModelConnection& connection, const ModelRequest& request,
                                         bool leave_out_thinking, nlohmann::json* body_out = nullptr);
nlohmann::json anthropic_messages_body(const ModelConnection& connection, const ModelRequest& request,
                                       bool leave_out_thinking);

// The reader of one streamed answer. Blocks are kept by the events' "index"; text and tool input grow in
// place.
class AnthropicReader {
  public:
    // At most this many blocks per answer: a server naming a huge index fails the call instead of filling
    // memory.
    static constexpr std::size_t kMaxBlocks = 4096;

    // `secret`: the call's API key, kept out of the debug log. `debug`: where events it cannot read are
    // reported; none: nowhere.
    explicit AnthropicReader(const StreamSink& sink, std::string secret = {}, DebugSink* debug = nullptr)
        : sink_(sink), secret_(std::move(secret)), debug_(debug) {}
    // One event's data; a failure text on an "error" event, past the block bound or for an event nested too
    // deep.
    std::expected<void, std::string> handle(std::string_view data);
    // The answer; cut off (StopReason::CutOff, what arrived kept) when the stream ended before
    // "message_stop" and without a stop reason. Fails on a tool input nested too deep.
    std::expected<ModelAnswer, std::string> finish();

  private:
    struct TextSlot {
        std::string text;
    };
    struct ToolSlot {
        std::string id, name, input;
    };
    struct ThinkingSlot {
        std::string thinking, signature;
    };
    struct OtherSlot {
        nlohmann::json value;
    };
    using Slot = std::variant<std::monostate, TextSlot, ToolSlot, ThinkingSlot, OtherSlot>;

    void read_usage(const nlohmann::json& usage);
    void apply_delta(std::uint64_t index, std::string_view delta_type, std::string_view piece);
    bool handled_fast(std::string_view data);

    const StreamSink& sink_;
    std::string secret_;
    DebugSink* debug_;
    JsonScan scan_;
    bool ended_ = false;  // "message_stop" or a stop reason arrived
    std::vector<Slot> slots_;
    std::optional<std::string> stop_;
    std::string refusal_;
    Usage usage_;
};

}  // namespace brelin::llm
