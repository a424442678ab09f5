#pragma once
// Tool grants: a turn offers the model only some of its tools and holds the rest back. The model asks for a
// held-back tool by its exact name (request_tools, here) or by what it should do (find_tools); a grant makes
// the tool callable from the next model call and answers with the tool's instructions, taken from the parts
// of the guide the system prompt left out. run_command is only ever granted with the person's yes.
//
// Runs on the turn's task, which has its ToolGrants to itself; the person's approval is the only wait.

#include <asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grants/tool_answer.hpp"
#include "core/json.hpp"
#include "core/llm/tool_def.hpp"

namespace brelin {
class DebugSink;
}  // namespace brelin

namespace brelin::grants {

// A turn's record of held-back, offered, switched-off and granted tools.
struct ToolGrants {
    // Not offered in this turn, but may be added.
    std::vector<llm::ToolDef> held_back;
    // The names the model has; every grant appends to it.
    std::vector<std::string> offered;
    // The names the person turned off in /model-tools: never granted.
    std::vector<std::string> switched_off;
    // The sections of the guide, in guide order.
    std::vector<std::string> guide_parts;
    // The titles of the guide's parts the model already has (in the system prompt or from a grant).
    std::vector<std::string> parts_in_prompt;
    // Granted since the turn loop last took them.
    std::vector<llm::ToolDef> added_tools;
    // Granted in this turn, in grant order.
    std::vector<std::string> granted;
    // One record per request_tools or find_tools call, keys in the order written.
    std::vector<OrderedJson> tool_requests;
    // Where each record and find_tools' clarifier question are reported ("tool_request", "clarifier"); null:
    // nowhere.
    std::shared_ptr<DebugSink> debug;
};

// The two grant tools the turn offers next to its own when something is held back: those of request_tools
// and find_tools that the person did not switch off. When neither may be offered, every list of `grants` is
// emptied so that nothing can be granted. The names offered are added to `grants.offered`.
std::vector<llm::ToolDef> grant_tool_definitions(ToolGrants& grants);

// The input's "names": its string items trimmed, without empty ones and repeats, in order; empty when
// "names" is not an array.
std::vector<std::string> requested_names(const Json& input);

// Grants the held-back tools of `names`, in order (a name not held back is skipped), and answers the
// instruction texts of the guide parts the model did not have yet.
std::vector<std::string> grant_tools(ToolGrants& grants, std::span<const std::string> names);

// "`<name>` is turned off by the user in /model-tools; only they can turn it on there."
std::string switched_off_text(std::string_view name);

// The error answer to a call of a tool the turn did not offer: the /model-tools sentence for a tool in
// `switched_off`, the way to ask for a held-back one, else "There is no tool named `<name>` here.".
std::string not_offered_text(const ToolGrants& grants, std::span<const std::string> switched_off,
                             std::string_view name);

// The answer lines, then the instructions under their heading when there are any.
std::string grant_answer(std::span<const std::string> lines, std::span<const std::string> instructions);

// Sends the record to the debug sink as "tool_request" and keeps it in `tool_requests`.
void record_tool_request(ToolGrants& grants, OrderedJson record);

// The person's yes or no to giving the model a tool only they may give.
class ToolApproval {
  public:
    virtual ~ToolApproval() = default;
    virtual asio::awaitable<bool> allow_tool(std::string tool, std::string reason) = 0;
};

// Answers one request_tools call. Only an empty list of names is an error answer.
asio::awaitable<ToolAnswer> request_tools(ToolGrants& grants, ToolApproval& approval, Json input);

}  // namespace brelin::grants
