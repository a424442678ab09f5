#include "core/prompts/prompt_choice.hpp"

#include <algorithm>
#include <set>

#include "base/unicode.hpp"
#include "core/llm/tool_switches.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/library_settings.hpp"
#include "core/prompts/saved.hpp"
#include "core/tools/catalogue.hpp"
#include "core/tools/offer.hpp"
#include "store/store.hpp"

namespace brelin::prompts {

namespace {

constexpr std::string_view kCompact = "compact";
constexpr std::string_view kMultipleWindows = "multiple-windows";

std::set<std::string, std::less<>> builtin_titles(std::string_view prompt) {
    std::set<std::string, std::less<>> titles;
    if (const auto* recipe = find_builtin_prompt(prompt)) {
        for (const auto& part : blocks_as_parts(recipe->blocks)) {
            if (auto parsed = parse_prompt_part(part_text(part))) titles.insert(parsed->title);
        }
    }
    return titles;
}

std::vector<Part> parts_or_builtin(const std::filesystem::path& folder, std::string_view id) {
    if (auto parts = prompt_parts(folder, id); parts && !parts->empty()) return std::move(*parts);
    if (const auto* recipe = find_builtin_prompt(id)) return blocks_as_parts(recipe->blocks);
    return {};
}

struct Placed {
    Part part;
    std::optional<PromptPart> parsed;
};

}  // namespace

bool prompt_is_scholar(const std::filesystem::path& prompts_folder) {
    return active_prompt_name(prompts_folder) == "scholar";
}

bool prompt_is_openui(const std::filesystem::path& prompts_folder) {
    return active_prompt_name(prompts_folder) == "openui";
}

std::string prompt_for_windows(std::string_view name, bool several_windows) {
    if (several_windows && name == kCompact) return std::string(kMultipleWindows);
    return std::string(name);
}

UsualPrompt compose_prompt_parts(const std::filesystem::path& prompts_folder, bool several_windows) {
    UsualPrompt usual;
    usual.name = prompt_for_windows(kCompact, several_windows);
    const auto usual_parts = parts_or_builtin(prompts_folder, usual.name);

    const auto usual_titles = builtin_titles(usual.name);
    std::set<std::string, std::less<>> other_only;
    for (auto& title : builtin_titles(usual.name == kCompact ? kMultipleWindows : kCompact)) {
        if (!usual_titles.contains(title)) other_only.insert(title);
    }

    std::vector<Placed> placed;
    for (const auto& part : usual_parts) placed.push_back({part, parse_prompt_part(part_text(part))});

    for (const auto& entry : system_prompt_list(prompts_folder)) {
        if (entry.id == usual.name || entry.id == "chat") continue;
        std::optional<std::size_t> last;
        for (const auto& part : parts_or_builtin(prompts_folder, entry.id)) {
            auto parsed = parse_prompt_part(part_text(part));
            if (!parsed) continue;
            auto same = std::find_if(placed.begin(), placed.end(), [&](const Placed& p) {
                return p.parsed && p.parsed->title == parsed->title;
            });
            if (same != placed.end()) {
                last = static_cast<std::size_t>(same - placed.begin());
                continue;
            }
            if (other_only.contains(parsed->title)) continue;
            // After the last part it follows, past the subsections of that part.
            std::size_t at = last ? *last + 1 : 0;
            while (at < placed.size() && placed[at].parsed && placed[at].parsed->level > parsed->level) ++at;
            placed.insert(placed.begin() + static_cast<std::ptrdiff_t>(at), {part, std::move(parsed)});
            last = at;
        }
    }

    for (auto& entry : placed) {
        usual.in_usual.push_back(std::find(usual_parts.begin(), usual_parts.end(), entry.part) !=
                                 usual_parts.end());
        usual.parts.push_back(std::move(entry.part));
    }
    return usual;
}

std::vector<llm::ToolDef> offered_tools_for_test(Store& store, std::span<const llm::ToolDef> connector_tools,
                                                 bool citations, bool openui) {
    auto tools = tools::tool_definitions();
    if (citations) {
        for (auto& tool : tools::citation_tool_definitions()) tools.push_back(std::move(tool));
    }
    if (openui) tools.push_back(tools::render_openui_tool());
    tools.insert(tools.end(), connector_tools.begin(), connector_tools.end());

    const auto off = tools_switched_off(store);
    std::erase_if(tools, [&](const llm::ToolDef& tool) { return !llm::tool_enabled(off, tool.name); });
    tools::drop_folder_tools(tools, store.folders().size());
    return tools;
}

std::expected<std::string, std::string> openui_patch_check(std::string_view code, bool patch,
                                                           const std::optional<std::string>& on_screen) {
    auto trimmed = trim_white(code);
    if (trimmed.empty()) return std::unexpected(std::string("Missing `code`."));
    if (!patch) return std::string(trimmed);
    if (!on_screen) {
        return std::unexpected(std::string(
            "There is no OpenUI app on screen to patch. Send the whole program with `patch: false`."));
    }
    std::string program = *on_screen;
    program.resize(trim_white(program).data() - program.data() + trim_white(program).size());
    program += '\n';
    program += trimmed;
    return program;
}

std::optional<std::string> openui_on_screen(std::span<const llm::ChatMessage> messages) {
    // Results come after their calls; a call counts only once its result shows it succeeded.
    std::vector<const llm::ToolCall*> calls;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (const auto* call = block.get_if<llm::ToolCall>()) calls.push_back(call);
        }
    }
    std::optional<std::string> program;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            const auto* result = block.get_if<llm::ToolResult>();
            if (result == nullptr || result->is_error) continue;
            auto call = std::find_if(calls.begin(), calls.end(),
                                     [&](const llm::ToolCall* c) { return c->id == result->tool_call_id; });
            if (call == calls.end()) continue;
            const auto& name = (*call)->name;
            const auto& input = (*call)->input;
            if (name == "render_ui") {
                program.reset();
            } else if (name == "apps_open") {
                auto window = input.is_object() ? input.find("window") : input.end();
                bool extra =
                    window != input.end() && window->is_number_integer() && window->get<long long>() != 0;
                if (window != input.end() && window->is_number_float()) {
                    double n = window->get<double>();
                    extra = n != 0 && n == static_cast<double>(static_cast<long long>(n));
                }
                if (!extra) program.reset();
            } else if (name == "render_openui") {
                std::string code;
                bool patch = false;
                if (input.is_object()) {
                    if (auto it = input.find("code"); it != input.end() && it->is_string())
                        code = it->get<std::string>();
                    if (auto it = input.find("patch"); it != input.end() && it->is_boolean())
                        patch = it->get<bool>();
                }
                auto next = openui_patch_check(code, patch, program);
                program = next ? std::optional<std::string>(std::move(*next)) : std::nullopt;
            }
        }
    }
    return program;
}

}  // namespace brelin::prompts
