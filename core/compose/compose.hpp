#pragma once
// Composing what one request sends the model: the system prompt of a turn (the chosen parts with the facts
// of the moment substituted, the environment, language, theme and design-system sections, with a hash for
// the statistics), and the request's parts and tools as the prompt clarifier decides them.
//
// Thread-safe: `compose_system_prompt` is a pure function; `compose_request` shares only the clarifier's
// breaker, which has its own lock.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/prompts/environment.hpp"
#include "core/prompts/parts.hpp"
#include "store/records.hpp"

namespace brelin {

class ClarifierClient;
class DebugSink;
struct ClarifierAnswer;
namespace http {
class Client;
}

namespace prompts {

// The system prompt of one request and what its debug record and the prompt test report need.
struct ComposedPrompt {
    std::string text;
    // The name of the system prompt in use, as the caller passed it.
    std::string name;
    // Titles of the parts sent, as the chosen parts list them.
    std::vector<std::string> sections;
    // Parts with a marker comment whose title is not among `sections`, in prompt order.
    std::vector<PromptPart> left_out;
    // 16 lowercase hex digits of the SHA-256 of the raw part texts.
    std::string hash;
    // Characters (Unicode scalar values) of all part texts joined.
    std::size_t parts_chars = 0;
    // Characters of the chosen parts' text before substitution.
    std::size_t body_chars = 0;
    // The parts were chosen automatically for this request.
    bool automatic = false;
};

// Never fails. Facts are substituted only when the chosen text holds a "<".
ComposedPrompt compose_system_prompt(std::span<const Folder> folders, std::string_view connectors_section,
                                     std::string_view design_system, std::string_view theme,
                                     std::string_view language, std::string name, std::span<const Part> parts,
                                     ChosenParts chosen, bool automatic, std::span<const ContextFact> facts);

// A score of at least this means the clarifier thinks a part or tool is needed.
inline constexpr double kNeededThreshold = 0.3;

// One tool offered to the request, as the clarifier is told about it.
struct OfferedTool {
    std::string name;
    std::string description;
};

// One decision about a part or a tool, with the clarifier's probability when it gave one.
struct ComposeDecision {
    std::string name;
    std::optional<double> score;
    std::string why;
    // "shows", "other_shows", "used", "kept", "needed", "not_needed", "silent", "unanswered", "windows",
    // "no_tools", "guide", "always" or "inside".
    std::string kind;
    bool kept = false;

    bool operator==(const ComposeDecision&) const = default;
};

struct ComposeInputs {
    // Null when no clarifier is configured.
    std::shared_ptr<ClarifierClient> clarifier;
    std::shared_ptr<http::Client> http;
    // Where the "clarifier" and "compose" events and the clarifier's failures go; null: nowhere.
    std::shared_ptr<DebugSink> debug;
    // The texts of the prompt's parts, in order.
    std::vector<std::string> part_texts;
    std::vector<OfferedTool> tools;
    RequestContext context;
    // The time limit of the clarifier call, connecting included.
    std::chrono::milliseconds limit{1200};
};

struct ComposeResult {
    ChosenParts chosen;
    // Names of the tools not offered after all, in offered order.
    std::vector<std::string> dropped;
    // "render_ui" or "render_openui": the one tool that shows the app.
    std::string display_tool;
    // Per part text: whether its own decision sends it (before nesting).
    std::vector<bool> part_flags;
    // Per part text: its decision, none for a text without a heading.
    std::vector<std::optional<ComposeDecision>> parts;
    // Per offered tool, in order.
    std::vector<ComposeDecision> tools;
    // The clarifier answered.
    bool asked = false;
    // The overall reason.
    std::string why;
    // The "compose" debug event as sent (the prompt test report shows it).
    Json event;
};

// Asks the clarifier (when there is one and its breaker is closed) which parts and tools the request needs
// and which tool shows the app; sends the "clarifier" and "compose" debug events. Never fails: without an
// answer the decisions follow the usual prompt. Cancelling drops it at the clarifier call.
asio::awaitable<ComposeResult> compose_request(ComposeInputs inputs);

// The decisions alone for a given answer (null: the clarifier was not asked or gave nothing usable). The
// result's `event` is left empty.
ComposeResult decide_request(const ComposeInputs& inputs, const ClarifierAnswer* answer);

// The request body put to the clarifier: "model", "state" and "questions" ("shown_with", "part_<i>",
// "tool_<i>").
Json compose_request_body(std::string_view model, const ComposeInputs& inputs);

}  // namespace prompts
}  // namespace brelin
