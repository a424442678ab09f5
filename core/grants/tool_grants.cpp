/*
 * Decides which held-back tools a model may add to its turn, and words the answers it gets. All
 * state is in one ToolGrants: grant_tool_definitions puts the asking tools on offer, then
 * request_tools sorts the names it is given and passes the acceptable ones to grant_tools. There a
 * tool moves from `held_back` to `added_tools`, its name joins `offered` and `granted`, and
 * matching guide parts become instruction texts. The functions hold no lock, so one ToolGrants
 * must not be used by two tasks at once.
 */
#include "core/grants/tool_grants.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/unicode.hpp"
#include "core/debug_sink.hpp"
#include "core/llm/tool_switches.hpp"
#include "core/prompts/parts.hpp"

namespace brelin::grants {
namespace {

// The one tool name that request_tools puts to the person before granting it; grant_tools itself
// does not ask, so its caller has to have the yes already.
constexpr std::string_view kRunCommand = "run_command";

bool listed(std::span<const std::string> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// The pointer leads into `held_back` and is good only until that list changes, as it does in
// grant_tools. Null means the tool is not held back: unknown, already granted or offered from the
// start.
const llm::ToolDef* held_back_tool(const ToolGrants& grants, std::string_view name) {
    auto found =
        std::ranges::find_if(grants.held_back, [&](const llm::ToolDef& tool) { return tool.name == name; });
    return found == grants.held_back.end() ? nullptr : &*found;
}

llm::ToolDef request_tools_tool() {
    llm::ToolDef tool;
    tool.name = "request_tools";
    tool.description =
        "Ask for tools you were not given for this request, by their exact names, when you know them and the "
        "request needs them. Tools added can be called from your next step; the result also gives their "
        "instructions. A tool the user turned off is not given.";
    tool.parameters = {
        {"type", "object"},
        {"properties",
         {{"names",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"minItems", 1},
            {"description", "The tools' exact names."}}},
          {"reason",
           {{"type", "string"}, {"description", "In one sentence, what in the request needs them."}}}}},
        {"required", {"names", "reason"}}};
    return tool;
}

llm::ToolDef find_tools_tool() {
    llm::ToolDef tool;
    tool.name = "find_tools";
    tool.description =
        "Ask whether there is a tool for something this request needs that none of your tools does, when you "
        "do not know its name. The purpose is checked against what the user asked for and may be refused. "
        "Tools found are added and can be called from your next step.";
    tool.parameters = {
        {"type", "object"},
        {"properties",
         {{"purpose",
           {{"type", "string"},
            {"description",
             "What the tool should do, in one sentence (\"save a text file to the user's computer\")."}}}}},
        {"required", {"purpose"}}};
    return tool;
}

// The parts of the guide that tell the model how to use `name`: each matching part the model does not have
// yet, with the sub-sections that follow it. A matching part's title is remembered, so it is given once.
// `parsed` holds the guide's parts as read, so one grant of several tools reads the guide once.
std::vector<std::string> tool_instructions(ToolGrants& grants,
                                           std::span<const std::optional<prompts::PromptPart>> parsed,
                                           std::string_view name) {
    std::vector<std::string> found;
    std::string collected;
    bool collecting = false;
    bool in_section = false;
    int section_level = 0;
    auto finish = [&] {
        found.push_back(std::move(collected));
        collected.clear();
        collecting = false;
    };
    for (std::size_t i = 0; i < grants.guide_parts.size(); ++i) {
        const std::string& text = grants.guide_parts[i];
        const std::optional<prompts::PromptPart>& part = parsed[i];
        // A part that could not be parsed has no level or marker, so it cannot open or close a
        // section; it goes along with the one being collected, if there is one.
        if (!part) {
            if (collecting) collected += prompts::strip_prompt_markers(text);
            continue;
        }
        const bool lists_tools = part->marker && !part->marker->patterns.empty();
        const bool names_tool = lists_tools && prompts::name_matches_pattern(part->marker->patterns, name);
        if (in_section) {
            // Example for a section opened at level 2: a level 3 part without patterns is added,
            // the next level 2 part ends it, and so does a level 3 part whose patterns list only
            // other tools. After that last one, further level 3 parts stay out unless they open a
            // section themselves.
            const bool ends = part->level <= section_level || (lists_tools && !names_tool);
            if (!ends) {
                collected += prompts::strip_prompt_markers(text);
                continue;
            }
            // No `continue` here: the part that ends one section is tested below as the start of
            // the next.
            finish();
        }
        if (names_tool && !part->marker->windows && !listed(grants.parts_in_prompt, part->title)) {
            // Noted at once, so a second tool of the same grant that matches this part does not
            // get the text again.
            grants.parts_in_prompt.push_back(part->title);
            section_level = part->level;
            collected += prompts::strip_prompt_markers(text);
            collecting = true;
            in_section = true;
        } else {
            in_section = false;
        }
    }
    if (collecting) finish();
    std::vector<std::string> trimmed;
    for (const std::string& text : found)
        if (std::string_view t = trim_white(text); !t.empty()) trimmed.emplace_back(t);
    return trimmed;
}

std::string input_text(const Json& input, std::string_view key) {
    auto it = input.is_object() ? input.find(key) : input.end();
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<llm::ToolDef> grant_tool_definitions(ToolGrants& grants) {
    if (grants.held_back.empty()) return {};
    std::vector<llm::ToolDef> offered;
    std::vector<llm::ToolDef> both{request_tools_tool(), find_tools_tool()};
    for (llm::ToolDef& tool : both) {
        if (!llm::tool_enabled(grants.switched_off, tool.name)) continue;
        grants.offered.push_back(tool.name);
        offered.push_back(std::move(tool));
    }
    // Only the debug sink survives the reset. With `held_back` empty, request_tools finds nothing
    // to grant, and not_offered_text does not point to an asking tool the model lacks.
    if (offered.empty()) grants = ToolGrants{.debug = std::move(grants.debug)};
    return offered;
}

std::vector<std::string> requested_names(const Json& input) {
    std::vector<std::string> names;
    auto it = input.is_object() ? input.find("names") : input.end();
    if (it == input.end() || !it->is_array()) return names;
    for (const Json& item : *it) {
        if (!item.is_string()) continue;
        // Trimmed before the comparison, so [" a", "a", 3, ""] gives just "a".
        std::string name(trim_white(item.get_ref<const std::string&>()));
        if (!name.empty() && !listed(names, name)) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> grant_tools(ToolGrants& grants, std::span<const std::string> names) {
    std::vector<std::string> instructions;
    std::vector<std::optional<prompts::PromptPart>> parsed;
    for (const std::string& name : names) {
        auto held = std::ranges::find_if(grants.held_back,
                                         [&](const llm::ToolDef& tool) { return tool.name == name; });
        if (held == grants.held_back.end()) continue;
        // Moved out before the erase, which destroys the element and invalidates `held`. The
        // strings in `names` must not live in the lists of `grants` that change here.
        llm::ToolDef tool = std::move(*held);
        grants.held_back.erase(held);
        grants.offered.push_back(name);
        grants.granted.push_back(name);
        // The guide is parsed at the first real grant, so a call that grants nothing skips that
        // work.
        if (parsed.empty())
            for (const std::string& text : grants.guide_parts)
                parsed.push_back(prompts::parse_prompt_part(text));
        for (std::string& text : tool_instructions(grants, parsed, name))
            instructions.push_back(std::move(text));
        grants.added_tools.push_back(std::move(tool));
    }
    return instructions;
}

std::string switched_off_text(std::string_view name) {
    return fmt::format("`{}` is turned off by the user in /model-tools; only they can turn it on there.",
                       name);
}

std::string not_offered_text(const ToolGrants& grants, std::span<const std::string> switched_off,
                             std::string_view name) {
    if (listed(switched_off, name)) return switched_off_text(name);
    if (held_back_tool(grants, name)) {
        // Once grant_tool_definitions has run, one of the two is on offer here, because it empties
        // `held_back` when neither is.
        const std::string_view ask = listed(grants.offered, "request_tools") ? "request_tools" : "find_tools";
        return fmt::format("`{}` was not offered for this request; ask for it with `{}` before calling it.",
                           name, ask);
    }
    return fmt::format("There is no tool named `{}` here.", name);
}

std::string grant_answer(std::span<const std::string> lines, std::span<const std::string> instructions) {
    std::string answer = fmt::format("{}", fmt::join(lines, "\n"));
    if (!instructions.empty())
        answer += fmt::format("\n\nInstructions for the tools added, from your guide:\n\n{}",
                              fmt::join(instructions, "\n\n"));
    return answer;
}

void record_tool_request(ToolGrants& grants, OrderedJson record) {
    debug_sink_send(grants.debug.get(), "tool_request", Json(record));
    grants.tool_requests.push_back(std::move(record));
}

// `input` is taken by value so that the coroutine keeps it across the wait; `grants` and
// `approval` are references and must outlive the call.
asio::awaitable<ToolAnswer> request_tools(ToolGrants& grants, ToolApproval& approval, Json input) {
    const std::vector<std::string> names = requested_names(input);
    bool allowed = false;
    // The person is asked at most once per call, and only when run_command is both named and still
    // held back. The wait comes before the sorting, so nothing suspends between the decisions
    // below and the grant.
    if (listed(names, kRunCommand) && held_back_tool(grants, kRunCommand)) {
        std::string tool(kRunCommand);
        std::string given = input_text(input, "reason");
        allowed = co_await approval.allow_tool(std::move(tool), std::move(given));
    }
    const std::string reason(trim_white(input_text(input, "reason")));

    OrderedJson record = OrderedJson::object();
    record["tool"] = "request_tools";
    record["by"] = "name";
    record["names"] = names;
    record["reason"] = reason;
    if (names.empty()) {
        record["outcome"] = "invalid";
        record["why"] = "no names given";
        record["decisions"] = OrderedJson::array();
        record["granted"] = OrderedJson::array();
        record_tool_request(grants, std::move(record));
        co_return ToolAnswer::error("Give the tools' names in `names`.");
    }

    std::vector<std::string> lines;
    std::vector<std::string> to_grant;
    OrderedJson decisions = OrderedJson::array();
    for (const std::string& name : names) {
        std::string line;
        std::string_view why;
        // The order matters: a tool already offered is reported as such before the other checks,
        // and a switched-off one is turned down even if it is held back.
        if (listed(grants.offered, name)) {
            line = fmt::format("`{}` is already offered.", name);
            why = "already offered";
        } else if (listed(grants.switched_off, name)) {
            line = switched_off_text(name);
            why = "turned off in /model-tools";
        } else if (held_back_tool(grants, name) && name == kRunCommand && !allowed) {
            line = fmt::format("The user did not allow `{}` for this request.", name);
            why = "the user said no";
        } else if (held_back_tool(grants, name)) {
            to_grant.push_back(name);
            line = fmt::format("Added `{}`.", name);
            why = name == kRunCommand ? "the user said yes" : "left out of this request";
        } else {
            line = fmt::format("There is no tool named `{}` here.", name);
            why = "unknown";
        }
        lines.push_back(std::move(line));
        OrderedJson decision = OrderedJson::object();
        decision["name"] = name;
        decision["added"] = listed(to_grant, name);
        decision["why"] = why;
        decisions.push_back(std::move(decision));
    }

    // Granted only after the loop, since held_back_tool has to see the list unchanged for each
    // name.
    const std::vector<std::string> instructions = grant_tools(grants, to_grant);
    const bool granted = !to_grant.empty();
    // One added tool is enough for "granted": with `a` held back and `b` unknown, the record lists
    // both decisions, its `granted` holds just `a`, and the answer says that `a` was added and
    // that there is no tool named `b`.
    record["outcome"] = granted ? "granted" : "refused";
    record["why"] = granted ? "left out of this request" : "none of the tools asked for could be added";
    record["decisions"] = std::move(decisions);
    record["granted"] = to_grant;
    record_tool_request(grants, std::move(record));
    co_return ToolAnswer::ok(grant_answer(lines, instructions));
}

}  // namespace brelin::grants
