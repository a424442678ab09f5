#pragma once
// Small operations that the turn task, the turn loop, the stream sink and the agent-side tools share: the
// activity label, the request's entry in the prompt log, the removal of a database from the SQLite
// connector's settings, and the list operations the turn applies to candidates and tools.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data_paths.hpp"
#include "core/json.hpp"
#include "core/llm/tool_def.hpp"
#include "store/records.hpp"

namespace brelin {

namespace prompts {
struct ConnectorFacts;
}  // namespace prompts

struct AppState;
struct Conversation;
struct TurnInput;
class ConnectorSettings;
class Store;

// "agent://activity" {"label"} for the task. Fire-and-forget.
void emit_activity(AppState& state, std::uint64_t task, std::string_view label);

// Adds the request as typed to the conversation's requests and, unless it is a slash or backslash command
// or the statistics report, logs it in the library: it becomes the conversation's current prompt and
// `prompt_id`, and the conversation's root or a follow-up of the root. A failing library only leaves the
// request without an entry.
void log_turn_prompt(Store& store, Conversation& thread, std::optional<std::int64_t>& prompt_id,
                     const TurnInput& input);

// The (title, request) pair of every candidate masked by `mask`, in rank order; the first failure stops.
using MaskText = std::function<std::expected<std::string, std::string>(std::string_view text)>;
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> mask_candidate_texts(
    std::span<const Ranked> candidates, const MaskText& mask);

// Appends the definitions' names not already in `names`, in order.
void add_tool_names(std::vector<std::string>& names, std::span<const llm::ToolDef> definitions);
// Copies of the definitions whose names are in `chosen`, in their order.
std::vector<llm::ToolDef> chosen_tool_definitions(std::span<const llm::ToolDef> definitions,
                                                  const std::set<std::string, std::less<>>& chosen);
// The names of the definitions not in `names`, in their order.
std::vector<std::string> tool_names_not_in(std::span<const llm::ToolDef> definitions,
                                           std::span<const std::string> names);

// The tools of the connectors that reference apps call (`named`, in that order), of each connector that is
// usable: the tools a turn with those reference apps treats as already given. Names, flattened in order.
std::vector<std::string> reference_connector_tools(std::span<const prompts::ConnectorFacts> connectors,
                                                   std::span<const std::string> named);

// The prompt clarifier's judgement of one reviewed item: {"p": number or null, "note"}.
struct ToolJudgement {
    std::optional<double> p;
    std::string note;
};
OrderedJson tool_judgement_json(const ToolJudgement& judgement);

}  // namespace brelin
