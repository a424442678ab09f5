#pragma once
// A local model's answer in the Chat Completions wire format, for the loopback fake provider: the text in the
// pieces given, then the stop; and the text of a message the model was sent, whichever form it has.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::testing {

// One streamed chunk: a piece of text (none when empty) and the finish reason, if any.
inline std::string chat_chunk(const std::string& text, const char* finish = nullptr) {
    Json delta = Json::object();
    if (!text.empty()) delta["content"] = text;
    Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish ? Json(finish) : Json(nullptr)}};
    Json body = {
        {"id", "c"}, {"object", "chat.completion.chunk"}, {"model", "llama3"}, {"choices", {choice}}};
    return "data: " + body.dump() + "\n\n";
}

// The whole answer, one chunk per piece.
inline llm::testing::Reply chat_reply(const std::vector<std::string>& pieces) {
    llm::testing::Reply reply;
    for (const std::string& piece : pieces) reply.chunks.push_back(chat_chunk(piece));
    reply.chunks.push_back(chat_chunk("", "stop") + "data: [DONE]\n\n");
    return reply;
}

// A sent message's text, whether the wire gives it as a text or as a list of parts.
inline std::string message_text(const Json& message) {
    const Json& content = message["content"];
    return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

}  // namespace brelin::testing
