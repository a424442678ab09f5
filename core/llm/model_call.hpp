#pragma once
// The one way every question reaches a language model: picks the wire API for the connection, runs its
// client, reports the outcome to the debug sink, and returns the answer or the failure text.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"

namespace brelin::llm {

enum class WireApi { AnthropicMessages, ChatCompletions, Responses };

// Anthropic: Messages. OpenCode Go: by the lower-cased model id's beginning ("minimax", "qwen", "claude":
// Messages; "grok", "gpt", "muse": Responses; else Chat Completions). Every other kind: Chat Completions.
WireApi wire_api_for(const ProviderKind& kind, std::string_view model);

// Streams one model call into `sink` (called on the caller's task, one event at a time). Cancelling the
// awaiting task stops the transfer at once and the call throws operation_aborted, like any cancelled wait of
// the runtime; destroying the task does the same without a throw. Either way the sink gets nothing more and
// no outcome is reported. The connection, request and sink are borrowed until the call completes.
asio::awaitable<std::expected<ModelAnswer, std::string>> stream_model_call(const ModelConnection& connection,
                                                                           const ModelRequest& request,
                                                                           const StreamSink& sink);

}  // namespace brelin::llm
