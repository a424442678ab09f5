#pragma once
// Every tool call of a turn goes through run_grant_tool: it counts the call, answers the tools the turn
// answers itself, turns render_openui into render_ui, and hands the rest to the agent-side tools, masking
// their results for privacy and recording a debug event.
//
// Runs on the turn's task while it holds the task lock; the only user of the turn's context while it runs.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "app/agent/turn_context.hpp"
#include "core/json.hpp"
#include "core/llm/conversation.hpp"

namespace brelin {

// Answers one tool call of the model. Never fails: a failure is an answer with the error mark.
asio::awaitable<ToolAnswer> run_grant_tool(TurnContext& context, std::string name, Json input);

// The text of each user message (its text parts joined with line breaks), in order; messages without text
// and messages of the assistant are skipped.
std::vector<std::string> user_message_texts(std::span<const llm::ChatMessage> messages);

// Removes the last message when the conversation holds exactly count + 1 messages (a turn that stopped
// early leaves no dangling message behind).
void drop_dangling_message(Conversation& conversation, std::size_t count);

}  // namespace brelin
