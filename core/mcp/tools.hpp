#pragma once
// The tools of a Model Context Protocol server as the model sees them, and the answers of its tool calls as
// the model gets them: names made safe and distinct, texts of bounded length, content flattened to text.
//
// Thread-safe. Tool texts live in one process-wide table (`intern_text`), stored once per distinct text, so
// listing a server again after a restart adds nothing.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace brelin {

struct McpTool {
    std::string server_name;  // as the server gave it: what "tools/call" sends
    Json input_schema = Json::object();
    std::string_view name;  // model-facing: at most 64 bytes of ASCII letters, digits, "-" and "_"
    std::string_view title;
    std::string_view description;
    bool read_only = false;
};

// The stored text equal to `text` (stored on first use); valid for the rest of the process.
std::string_view intern_text(std::string_view text);

// The connector's id, "_", and the tool's name with every character but ASCII letters, digits and "-" made
// "_", cut to 64 bytes.
std::string mcp_tool_name(std::string_view connector, std::string_view tool);

// One "tools/list" entry as a tool, or none when it has no text "name"; `taken` holds the names given so far
// in this listing and gains the new one.
std::optional<McpTool> parse_mcp_tool(std::string_view connector, const Json& entry,
                                      std::vector<std::string>& taken);

// The answer of "tools/call" as the value for the model, or the error text of a failed tool.
std::expected<Json, std::string> mcp_tool_result(const Json& answer);

}  // namespace brelin
