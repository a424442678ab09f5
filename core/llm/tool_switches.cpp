#include "core/llm/tool_switches.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "core/json.hpp"

namespace brelin::llm {

std::vector<std::string> tools_list(std::span<const std::string> names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        const auto trimmed = trim_white(name);
        if (trimmed.empty() || trimmed == "render_ui") continue;
        out.emplace_back(trimmed);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool tool_enabled(std::span<const std::string> switched_off, std::string_view name) {
    if (name == "render_ui") return true;
    return std::none_of(switched_off.begin(), switched_off.end(),
                        [&](const std::string& s) { return s == name; });
}

std::string tools_list_json(std::span<const std::string> names) {
    Json array = Json::array();
    for (auto& name : tools_list(names)) array.push_back(std::move(name));
    return to_json_text(array);
}

std::uint64_t estimate_context_tokens(std::size_t system_bytes, std::span<const ToolDef> tools) {
    std::uint64_t total = system_bytes / 3;
    for (const auto& tool : tools) {
        const std::uint64_t bytes =
            tool.name.size() + tool.description.size() + to_json_text(tool.parameters).size();
        total += bytes / 3 + 10;
    }
    return total;
}

}  // namespace brelin::llm
