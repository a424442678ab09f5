#pragma once
// The records of a prompt test (one request sent once with a chosen system prompt and once composed by the
// prompt clarifier) and its report page. The run itself lives with the turns (app/agent/prompt_test.hpp).
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/tool_def.hpp"

namespace brelin::prompts {

// What one side sent, what the model did with it and how long each step took (times in milliseconds).
struct PromptTestSide {
    std::string name;    // "Manual" or "Automatic"
    std::string prompt;  // the prompt's display name, or "composed from every prompt"
    std::string system;
    std::vector<std::string> tools;
    std::size_t tools_chars = 0;
    std::vector<std::string> sections;
    std::vector<std::string> left_out;
    // The automatic side's "compose" event; null for the manual side.
    nlohmann::json decisions;
    double prompt_ms = 0;
    std::optional<double> first_text_ms;
    double model_ms = 0;
    double total_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::string stop;
    std::optional<std::string> error;
    std::string text;
    std::string app_title;
    std::optional<std::string> app_page;
    std::optional<std::string> app_source;
    bool openui = false;
    std::vector<std::string> calls;
};

struct PromptTestReport {
    std::string request;
    std::string prompt;
    std::string model;  // "<provider>:<model>"
    std::optional<std::string> clarifier;
    bool parallel = false;
    std::array<PromptTestSide, 2> sides;  // manual, automatic
};

// Characters of each tool's description plus those of its parameters' compact JSON text.
std::size_t tools_chars(std::span<const llm::ToolDef> tools);

// Makes a page self-contained for a frame's source document.
using StandalonePage = std::function<std::string(std::string html)>;

// Fills the side from a model answer: tokens, stop, text, the render call's app and the other calls (each
// "<name> <first 200 characters of its arguments>"). A cut-off answer counts as failed: its text becomes
// the error, its calls are still listed.
void record_answer(PromptTestSide& side, const llm::ModelAnswer& answer, const StandalonePage& standalone);

// "Manual: <chars> characters, <tools> tools, <s> s. Automatic: …" (seconds with one decimal).
std::string prompt_test_summary(const PromptTestSide& manual, const PromptTestSide& automatic);

OrderedJson prompt_test_side_json(const PromptTestSide& side);
OrderedJson prompt_test_report_json(const PromptTestReport& report);

// Compact JSON that can stand inside a script element: "</" becomes "<\/", "<!--" becomes "<\u0021--",
// U+2028 and U+2029 become their escapes. Still valid JSON.
std::string script_safe_json(const OrderedJson& value);

// The report page: the embedded template with its data in place of "/*DATA*/null".
std::string prompt_test_page(const PromptTestReport& report);

// The clarifier's state as the turn writes it: "settled" or "unasked", as JSON text.
std::string clarifier_state_word(bool settled);

}  // namespace brelin::prompts
