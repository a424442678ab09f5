#pragma once
// One-shot questions whose answer is plain text (naming an app, explaining it, a widget's question, the chat
// about an app), and the fixed prompts they use.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"

namespace brelin::llm {

// Runs a model call without tools and answers the text of its answer ("The model declined: …" on a refusal,
// kCutOffText for an answer cut off).
asio::awaitable<std::expected<std::string, std::string>> collect_answer(const ModelConnection& connection,
                                                                        std::string_view system,
                                                                        std::span<const ChatMessage> messages,
                                                                        std::uint32_t max_tokens, bool light,
                                                                        const StreamSink& sink);

// collect_answer for one question, ignoring the progress events. Everything it is given is copied first.
asio::awaitable<std::expected<std::string, std::string>> ask_once(const ModelConnection& connection,
                                                                  std::string_view system,
                                                                  std::string_view question,
                                                                  std::uint32_t max_tokens, bool light);

// A sink that passes the text of each Text event on and ignores the rest.
StreamSink text_only_sink(std::function<void(std::string_view)> forward);

std::string widget_ask_system(std::optional<std::string_view> system, std::string_view language);
// The "# Language" section for a language code, or the empty text (English and unknown codes).
std::string language_section(std::string_view language);
std::string explain_app_system(std::string_view language);
std::string explain_app_prompt(std::string_view title, std::string_view request, std::string_view html);

}  // namespace brelin::llm
