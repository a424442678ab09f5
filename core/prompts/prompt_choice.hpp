#pragma once
// The settled inputs of a turn's composition: which prompt is the usual one and which parts could be sent at
// all, the tools of a prompt test, and the OpenUI program on screen. Thread-safe as far as the Store and the
// prompts folder are (each has its own lock).

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/conversation.hpp"
#include "core/llm/tool_def.hpp"
#include "core/prompts/parts.hpp"

namespace brelin {
class Store;
}

namespace brelin::prompts {

// The usual prompt and the parts of every prompt that may be sent.
struct UsualPrompt {
    std::string name;
    std::vector<Part> parts;
    // Per entry of `parts`: the usual prompt itself holds that choice.
    std::vector<bool> in_usual;

    bool operator==(const UsualPrompt&) const = default;
};

// The prompt in use is "scholar", respectively "openui".
bool prompt_is_scholar(const std::filesystem::path& prompts_folder);
bool prompt_is_openui(const std::filesystem::path& prompts_folder);

// "multiple-windows" in place of "compact" when several windows are asked for; any other name unchanged.
std::string prompt_for_windows(std::string_view name, bool several_windows);

// The usual prompt's parts, then the headed parts of every other prompt (not "chat", not those that belong
// only to the other built-in window prompt), each placed after the last part it follows in its own prompt.
UsualPrompt compose_prompt_parts(const std::filesystem::path& prompts_folder, bool several_windows);

// The tools a prompt test offers: the built-in ones, the citation and OpenUI tools when asked for, the
// connectors' tools; without the switched-off tools, and without the folder tools when no folder is shared.
std::vector<llm::ToolDef> offered_tools_for_test(Store& store, std::span<const llm::ToolDef> connector_tools,
                                                 bool citations, bool openui);

// The program the code gives: the trimmed code, or for a patch the program on screen with the code on a new
// line. Errors: "Missing `code`." and the text for a patch with nothing on screen.
std::expected<std::string, std::string> openui_patch_check(std::string_view code, bool patch,
                                                           const std::optional<std::string>& on_screen);

// Replays the successful tool calls of the conversation: the openui-lang program shown now, if any.
std::optional<std::string> openui_on_screen(std::span<const llm::ChatMessage> messages);

}  // namespace brelin::prompts
