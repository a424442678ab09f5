#pragma once
// The clarifier's tool view: before a turn's model call, the tools that only ruled-out sections of the
// built-in guide name are left out. Each offered tool gets a decision with its reason word, and the whole
// picture goes to the debug window as the "tools" event. Without a clarifier, or without a usable answer,
// every tool is offered.
//
// Thread-safe; the smaller operations are plain functions of their arguments and the tool-section list.

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/prompts/blocks.hpp"

namespace brelin {

class ClarifierClient;
class DebugSink;
namespace http {
class Client;
}

// A section scored below this is not needed.
inline constexpr double kUnneededBelow = 0.2;

struct ToolDecision {
    std::string name;
    // At least one section that names the tool has a score.
    bool scored = false;
    // The highest score among those sections (meaningful only when scored).
    double score = 0;
    // "used", "always", "unanswered", "silent", "not_needed" or "needed".
    std::string decision;

    bool operator==(const ToolDecision&) const = default;
};

struct ToolView {
    // The tools left out, in the order of the offered tools.
    std::vector<std::string> dropped;
    std::vector<ToolDecision> decisions;
};

using ToolSections = std::span<const prompts::ToolSection>;

// Asks the clarifier (through its memo when it already answered the request) and decides; sends the "tools"
// event to `debug`. Never fails: without a clarifier or an answer every tool stays.
asio::awaitable<ToolView> clarifier_tool_view(std::chrono::milliseconds limit,
                                              std::shared_ptr<http::Client> http,
                                              std::shared_ptr<DebugSink> debug,
                                              std::vector<std::string> offered,
                                              std::vector<std::string> kept_called, std::string request,
                                              std::string language, std::shared_ptr<ClarifierClient> client);

// The ids of the sections scored below 0.2, in section order.
std::vector<std::string> unneeded_sections(const std::map<std::string, double>& scores,
                                           ToolSections sections = prompts::tool_sections());
// False for a section without a score.
bool section_is_unneeded(const std::map<std::string, double>& scores, std::string_view id);
// Whether any of the names matches one of the patterns.
bool any_tool_matches(std::span<const std::string> names, std::span<const std::string> patterns);
// The offered tools left out: not kept, named by at least one section, and every section that names them
// unneeded.
std::vector<std::string> dropped_tools(std::span<const std::string> offered,
                                       std::span<const std::string> kept,
                                       std::span<const std::string> unneeded,
                                       ToolSections sections = prompts::tool_sections());
// The "sections" entries of the event: each section naming an offered tool, with "need" true, false, or null
// when nothing was scored (`unneeded` absent).
nlohmann::json section_entries(std::span<const std::string> offered,
                               const std::optional<std::vector<std::string>>& unneeded,
                               ToolSections sections = prompts::tool_sections());
// One decision per offered tool, in order.
std::vector<ToolDecision> tool_decisions(std::span<const std::string> offered,
                                         std::span<const std::string> kept,
                                         const std::optional<std::map<std::string, double>>& scores,
                                         std::span<const std::string> dropped,
                                         ToolSections sections = prompts::tool_sections());
// The names without the two display tools "render_ui" and "render_openui".
std::vector<std::string> without_render_tools(std::span<const std::string> names);
bool not_in_list(std::span<const std::string> list, std::string_view name);

}  // namespace brelin
