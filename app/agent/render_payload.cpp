#include "app/agent/render_payload.hpp"

#include "app/state.hpp"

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
    conversation.messages.push_back(
        llm::ChatMessage{llm::MessageRole::Assistant,
                         {llm::AnswerBlock::tool_call(llm::ToolCall{id, "render_ui", std::move(input)})}});
    std::string result = exchange.result + " The interface is now on screen (" + exchange.reason + ").";
    conversation.messages.push_back(
        llm::ChatMessage{llm::MessageRole::User,
                         {llm::AnswerBlock::tool_result(llm::ToolResult{id, std::move(result), false})}});
}

}  // namespace brelin
