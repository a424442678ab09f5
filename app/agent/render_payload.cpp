/*
 * Appends an exchange to the conversation's message list as if the model had made the tool calls
 * itself: the user's words, one assistant message with the calls, one user message with their
 * results, then the closing words. Calls and results are built side by side, in the same order and
 * under the same ids, and are pushed once both are complete. Nothing is sent to the screen here;
 * what changes is the message list.
 */
#include "app/agent/render_payload.hpp"

#include <fmt/format.h>

#include "app/state/state.hpp"

namespace brelin {

void user_message_parts(Conversation& conversation, std::string text) {
    conversation.messages.push_back(
        llm::ChatMessage{llm::MessageRole::User, {llm::AnswerBlock::text(std::move(text))}});
}

void render_payload(Conversation& conversation, const ShowExchange& exchange) {
    const std::string id = "toolu_" + exchange.call_id;
    user_message_parts(conversation, exchange.words);
    nlohmann::json input = nlohmann::json::object();
    input["title"] = exchange.title;
    input["html"] = exchange.html;
    llm::ChatMessage calls{llm::MessageRole::Assistant,
                           {llm::AnswerBlock::tool_call(llm::ToolCall{id, "render_ui", std::move(input)})}};
    // With an empty result the text starts at "The interface", with no stray space in front.
    std::string result = (exchange.result.empty() ? std::string() : exchange.result + " ") +
                         "The interface is now on screen (" + exchange.reason + ").";
    llm::ChatMessage results{llm::MessageRole::User,
                             {llm::AnswerBlock::tool_result(llm::ToolResult{id, std::move(result), false})}};
    // Windows count from 1 while the vector counts from 0. With call_id "library_7", the second
    // window's call and result share the id "toolu_library_7_split_2".
    for (std::size_t n = 1; n <= exchange.windows.size(); ++n) {
        const Window& window = exchange.windows[n - 1];
        const std::string split_id = fmt::format("{}_split_{}", id, n);
        nlohmann::json split = nlohmann::json::object();
        split["title"] = window.title;
        split["html"] = window.html;
        split["window"] = n;
        calls.content.push_back(
            llm::AnswerBlock::tool_call(llm::ToolCall{split_id, "split_ui", std::move(split)}));
        results.content.push_back(llm::AnswerBlock::tool_result(llm::ToolResult{
            split_id, fmt::format("Window {} is on screen beside it ({}).", n, exchange.reason), false}));
    }
    // The calls must come before the results, because a tool result answers a call in the
    // assistant message ahead of it.
    conversation.messages.push_back(std::move(calls));
    conversation.messages.push_back(std::move(results));
    if (!exchange.closing.empty())
        conversation.messages.push_back(
            llm::ChatMessage{llm::MessageRole::Assistant, {llm::AnswerBlock::text(exchange.closing)}});
}

}  // namespace brelin
