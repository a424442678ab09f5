#include "core/llm/model_call.hpp"

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/debug_sink.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/responses.hpp"

namespace brelin::llm {

WireApi wire_api_for(const ProviderKind& kind, std::string_view model) {
    if (kind == ProviderKind::Anthropic) return WireApi::AnthropicMessages;
    if (kind != ProviderKind::OpenCodeGo) return WireApi::ChatCompletions;
    std::string lowered(model);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view prefix : {"minimax", "qwen", "claude"}) {
        if (lowered.starts_with(prefix)) return WireApi::AnthropicMessages;
    }
    for (std::string_view prefix : {"grok", "gpt", "muse"}) {
        if (lowered.starts_with(prefix)) return WireApi::Responses;
    }
    return WireApi::ChatCompletions;
}

asio::awaitable<std::expected<ModelAnswer, std::string>> stream_model_call(const ModelConnection& connection,
                                                                           const ModelRequest& request,
                                                                           const StreamSink& sink) {
    CallResult result;
    switch (wire_api_for(connection.provider, connection.model)) {
        case WireApi::AnthropicMessages:
            result = co_await anthropic_messages_call(connection, request, sink, false);
            // Earlier thinking blocks whose signatures the provider no longer accepts: once more without
            // them.
            if (!result && !result.error().cancelled &&
                result.error().text.find("signature") != std::string::npos &&
                result.error().text.find("thinking") != std::string::npos) {
                result = co_await anthropic_messages_call(connection, request, sink, true);
            }
            break;
        case WireApi::ChatCompletions:
            result = co_await chat_completions_call(connection, request, sink);
            break;
        case WireApi::Responses:
            result = co_await responses_call(connection, request, sink);
            break;
    }
    DebugSink* debug = connection.debug.get();
    if (result) {
        debug_sink_send(debug, "response", nlohmann::json{{"stop", stop_reason_debug(result->stop)}});
        if (result->stop.kind == StopReason::Kind::CutOff) {
            // Kept with what arrived, but recorded like a broken transfer.
            debug_sink_send(debug, "error", nlohmann::json{{"message", kCutOffText}});
            if (debug != nullptr) {
                debug->report("llm", kCutOffText,
                              provider_debug_name(connection.provider) + " " + connection.model);
            }
        }
        co_return std::move(*result);
    }
    CallFailure& failure = result.error();
    // A cancelled call ends like any cancelled wait of the runtime, so the task unwinds instead of reading
    // the cancellation as a model failure; nothing is reported.
    if (failure.cancelled) throw asio::system_error(asio::error::operation_aborted);
    debug_sink_send(debug, "error", nlohmann::json{{"message", failure.text}});
    if (failure.reported && debug != nullptr)
        debug->report("llm", failure.text, provider_debug_name(connection.provider) + " " + connection.model);
    co_return std::unexpected(std::move(failure.text));
}

}  // namespace brelin::llm
