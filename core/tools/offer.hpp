#pragma once
// Services shared around the model's tools: shaping the offered list, the activity label of a running tool,
// rescuing a page written into a plain answer, and cutting long tool output with a note. All pure functions.
// Thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/tool_def.hpp"

namespace brelin::tools {

// The short line the page shows while a tool call runs ("Reading files…"); "Working…" for any name not in
// the table (tools of connectors among them). Static text, no allocation.
std::string_view tool_status_text(std::string_view tool_name);

// Keeps exactly one of the page tools: render_openui when `prefer_openui` and the list has it, otherwise
// render_ui (taken from the catalogue and appended when the list lacks it). Other definitions keep their
// order.
void pick_render_tool(std::vector<llm::ToolDef>& tools, bool prefer_openui);

// With no shared folder, takes the six folder tools out. True when the list became shorter.
bool drop_folder_tools(std::vector<llm::ToolDef>& tools, std::size_t shared_folder_count);

struct ExtractedPage {
    std::string html;
    std::string rest;  // the answer without the page, trimmed; may be empty
};

// A page the model wrote into its plain answer instead of showing it: a fenced ```html block, an answer that
// is a whole document, or a document after a preface. Nothing when there is none.
std::optional<ExtractedPage> html_from_answer(std::string_view answer);

// The text when it has at most `budget` bytes; otherwise its longest prefix of whole characters within the
// budget, a line feed and "…[truncated N bytes]" (N: the bytes left out). The note comes on top of the
// budget.
std::string truncate_with_note(std::string_view text, std::size_t budget);

}  // namespace brelin::tools
