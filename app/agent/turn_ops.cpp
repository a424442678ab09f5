/*
 * Helper steps for a turn that keep little or no state of their own: they send activity labels,
 * log requests in the library, mask saved-app texts and sort tool names. The logging step changes
 * the conversation thread it is given, which is why the turn loop runs it on a copy in a blocking
 * job. The tool helpers compare by name and keep the order of their input.
 */
#include "app/agent/turn_ops.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/agent/turn_input.hpp"
#include "app/desktop/events.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/compose/connectors_section.hpp"
#include "store/store.hpp"

namespace brelin {
void emit_activity(AppState& state, std::uint64_t task, std::string_view label) {
    OrderedJson payload = OrderedJson::object();
    payload["label"] = std::string(label);
    emit_task_event(state, task, "agent://activity", std::move(payload));
}

void log_turn_prompt(Store& store, Conversation& thread, std::optional<std::int64_t>& prompt_id,
                     const TurnInput& input) {
    // The request joins the thread even when it is not logged, and the old prompt id is cleared
    // first. A command, a /stats request or a failed store call therefore leaves no current
    // prompt, while the root stays as it was.
    thread.requests.push_back(input.text_copy);
    thread.current_prompt.reset();
    prompt_id.reset();
    const std::string& text = input.text_copy;
    if (input.stats || text.starts_with('/') || text.starts_with('\\')) return;
    auto logged = store.log_prompt(text);
    if (!logged) return;
    thread.current_prompt = *logged;
    prompt_id = *logged;
    // The first logged prompt becomes the root and later ones point to it. If the first gets id 12
    // and the next 15, prompt 15 is stored with root 12 and the thread's root remains 12.
    if (thread.root_prompt)
        (void)store.set_prompt_root(*logged, thread.root_prompt);
    else
        thread.root_prompt = *logged;
}

// All or nothing: the first text that cannot be masked returns its error, so a caller does not get
// a list that is partly unmasked.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> mask_candidate_texts(
    std::span<const Ranked> candidates, const MaskText& mask) {
    std::vector<std::pair<std::string, std::string>> masked;
    masked.reserve(candidates.size());
    for (const Ranked& candidate : candidates) {
        auto title = mask(candidate.title);
        if (!title) return std::unexpected(std::move(title.error()));
        auto request = mask(candidate.prompt);
        if (!request) return std::unexpected(std::move(request.error()));
        masked.emplace_back(std::move(*title), std::move(*request));
    }
    return masked;
}

// Appends names not yet in the list, so {a, b} with definitions b and c becomes {a, b, c}.
void add_tool_names(std::vector<std::string>& names, std::span<const llm::ToolDef> definitions) {
    for (const llm::ToolDef& definition : definitions)
        if (std::ranges::find(names, definition.name) == names.end()) names.push_back(definition.name);
}

std::vector<llm::ToolDef> chosen_tool_definitions(std::span<const llm::ToolDef> definitions,
                                                  const std::set<std::string, std::less<>>& chosen) {
    std::vector<llm::ToolDef> kept;
    for (const llm::ToolDef& definition : definitions)
        if (chosen.contains(definition.name)) kept.push_back(definition);
    return kept;
}

// The same names and definitions as in add_tool_names would give {c} here; the given names are not
// changed.
std::vector<std::string> tool_names_not_in(std::span<const llm::ToolDef> definitions,
                                           std::span<const std::string> names) {
    std::vector<std::string> missing;
    for (const llm::ToolDef& definition : definitions)
        if (std::ranges::find(names, definition.name) == names.end()) missing.push_back(definition.name);
    return missing;
}

std::vector<std::string> reference_connector_tools(std::span<const prompts::ConnectorFacts> connectors,
                                                   std::span<const std::string> named) {
    std::vector<std::string> tools;
    for (const std::string& name : named) {
        auto connector = std::ranges::find(connectors, name, &prompts::ConnectorFacts::id);
        // Unknown ids and connectors that are not usable are passed over without an error.
        if (connector == connectors.end() || !connector->usable) continue;
        tools.insert(tools.end(), connector->tools.begin(), connector->tools.end());
    }
    return tools;
}

OrderedJson tool_judgement_json(const ToolJudgement& judgement) {
    OrderedJson out = OrderedJson::object();
    // A missing value is written as null, so the key is present in either case.
    out["p"] = judgement.p ? OrderedJson(*judgement.p) : OrderedJson(nullptr);
    out["note"] = judgement.note;
    return out;
}

}  // namespace brelin
