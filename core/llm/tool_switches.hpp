#pragma once
// The tools a person switched off, and the token estimate of a call's fixed part (system text and tools).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/tool_def.hpp"

namespace brelin::llm {

// The normal form of a switched-off list: names trimmed, empty names and "render_ui" dropped, sorted by
// bytes, no duplicates.
std::vector<std::string> tools_list(std::span<const std::string> names);

// "render_ui" is always enabled; any other name unless the list holds it exactly.
bool tool_enabled(std::span<const std::string> switched_off, std::string_view name);

// The normal form as a compact JSON array text ("[]" when empty).
std::string tools_list_json(std::span<const std::string> names);

// system_bytes / 3 plus, per tool, (name + description + compact parameters) bytes / 3 + 10.
std::uint64_t estimate_context_tokens(std::size_t system_bytes, std::span<const ToolDef> tools);

}  // namespace brelin::llm
