#pragma once
// The Responses API client (OpenCode Go's GPT, Grok and Muse models): the request, the reader of the typed
// event stream (or one JSON document), and the call. The answer's blocks come from the finished output items;
// the deltas only feed the sink.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_scan.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/model_stream.hpp"
#include "core/llm/provider.hpp"

namespace brelin::llm {

asio::awaitable<CallResult> responses_call(const ModelConnection& connection, const ModelRequest& request,
                                           const StreamSink& sink);

nlohmann::json responses_body(const ModelConnection& connection, const ModelRequest& request);

// Fails on a function call whose arguments are nested too deep.
std::expected<std::vector<AnswerBlock>, std::string> responses_output_blocks(const nlohmann::json& items);
void append_output_text(std::string& text, const nlohmann::json& content_item);
StopReason responses_stop_reason(std::string_view status, const nlohmann::json& incomplete_details,
                                 const std::vector<AnswerBlock>& blocks);

class ResponsesReader {
  public:
    // Bounds on the open calls and finished items a server can make the reader keep.
    static constexpr std::size_t kMaxItems = 4096;

    // `secret`: the call's API key, kept out of the debug log. `debug`: where events it cannot read are
    // reported; none: nowhere.
    explicit ResponsesReader(const StreamSink& sink, std::string secret = {}, DebugSink* debug = nullptr)
        : sink_(sink), secret_(std::move(secret)), debug_(debug) {}
    std::expected<bool, std::string> handle_event(std::string_view data);
    void handle_document(const nlohmann::json& document);
    // The answer; cut off (StopReason::CutOff, what arrived kept) when no final response arrived. Fails on a
    // tool input nested too deep.
    std::expected<ModelAnswer, std::string> finish();

  private:
    struct OpenCall {
        std::string name, arguments;
    };
    // The hot delta events read without building a tree; nothing when the event is another one.
    std::optional<bool> handled_fast(std::string_view data);

    const StreamSink& sink_;
    std::string secret_;
    DebugSink* debug_;
    JsonScan scan_;
    std::map<std::uint64_t, OpenCall> open_calls_;
    std::map<std::uint64_t, nlohmann::json> finished_;
    std::optional<nlohmann::json> final_;
};

}  // namespace brelin::llm
