#pragma once
// find_tools: the model says in one sentence what a tool should do; the prompt clarifier judges whether that
// purpose follows from what the person asked for and which held-back tools serve it, and up to four of the
// best are granted. run_command is never a candidate: only request_tools adds it, with the person's yes.
//
// Runs on the turn's task; the clarifier exchange is its only wait. The clarifier's breaker is shared with
// every other clarifier question.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grants/tool_answer.hpp"
#include "core/grants/tool_grants.hpp"
#include "core/json.hpp"

namespace brelin {
class ClarifierClient;
struct ClarifierAnswer;
namespace http {
class Client;
}
}  // namespace brelin

namespace brelin::grants {

// Each clarifier question of a turn gets this long.
inline constexpr std::chrono::milliseconds kFindToolsLimit{1200};

// What the turn hands find_tools: the request it answers, its language, the texts of the conversation's
// user messages, and the clarifier login in force (none when there is none).
struct FindToolsTurn {
    std::string request_text;
    std::string language;
    std::vector<std::string> user_texts;
    std::shared_ptr<ClarifierClient> clarifier;
    std::shared_ptr<http::Client> http;
};

// Answers one find_tools call. Only a missing purpose is an error answer.
asio::awaitable<ToolAnswer> find_tools(ToolGrants& grants, const FindToolsTurn& turn, Json input);

// The earlier requests sent with the question: the user texts without the current request (the last text
// when, without its leading white space, it begins with the trimmed request), the last 40, as short lines.
std::vector<std::string> earlier_requests(std::span<const std::string> user_texts, std::string_view request);

// "Added `<name>`." per name.
std::vector<std::string> added_lines(std::span<const std::string> names);

// The number the clarifier gave for `key`; none for a missing key or a choice.
std::optional<double> numeric_answer(const ClarifierAnswer& answer, std::string_view key);

}  // namespace brelin::grants
