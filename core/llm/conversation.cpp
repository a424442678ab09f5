/*
 * Works on the blocks of model conversations: joins their texts, picks out tool calls, parses
 * streamed tool input, estimates token counts and steps through the tools still to be offered. The
 * functions keep no state between calls; next_kept_argument leaves its place with the caller, in
 * `position`.
 */
#include "core/llm/conversation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "core/json.hpp"

namespace brelin::llm {

std::string_view role_name(MessageRole role) {
    return role == MessageRole::User ? "user" : "assistant";
}

std::string stop_reason_debug(const StopReason& stop) {
    // There is no default case, so compilers that check switches over enums can point out a newly
    // added kind. The return after the switch covers only values outside the enum.
    switch (stop.kind) {
        case StopReason::Kind::EndTurn:
            return "EndTurn";
        case StopReason::Kind::ToolUse:
            return "ToolUse";
        case StopReason::Kind::MaxTokens:
            return "MaxTokens";
        case StopReason::Kind::Refusal:
            return "Refusal(" + to_json_text(Json(stop.text)) + ")";
        case StopReason::Kind::Other:
            return "Other(" + to_json_text(Json(stop.text)) + ")";
        case StopReason::Kind::CutOff:
            return "CutOff";
    }
    return "Other";
}

std::string text_of_blocks(std::span<const AnswerBlock> blocks) {
    std::string out;
    // A flag and not `out.empty()`, because an empty first text still counts: "" and "a" give
    // "\n\na".
    bool first = true;
    for (const auto& block : blocks) {
        if (const auto* text = block.get_if<AnswerBlock::Text>()) {
            if (!first) out += "\n\n";
            out += text->text;
            first = false;
        }
    }
    return out;
}

std::vector<ToolCall> tool_calls_of_blocks(std::span<const AnswerBlock> blocks) {
    std::vector<ToolCall> calls;
    for (const auto& block : blocks) {
        if (const auto* call = block.get_if<ToolCall>()) calls.push_back(*call);
    }
    return calls;
}

// Only input nested too deep is an error. Broken JSON and valid JSON that is not an object, such
// as [1], both end up in the "__invalid_json" wrapper, so a successful result is an object in
// every case.
std::expected<nlohmann::json, std::string> parse_tool_input(std::string_view text) {
    const auto trimmed = trim_white(text);
    if (trimmed.empty()) return nlohmann::json::object();
    auto parsed = read_json(trimmed);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    if (!parsed && parsed.error().too_deep) {
        return std::unexpected(fmt::format(
            "The model wrote a tool input nested more than {} levels deep; the answer was not used.",
            kMaxJsonDepth));
    }
    nlohmann::json invalid = nlohmann::json::object();
    // The streamed text may hold bytes that are not UTF-8, while a JSON string has to be UTF-8.
    invalid["__invalid_json"] = utf8_lossy(first_chars(trimmed, 200));
    return invalid;
}

// Counts about three bytes as one token, rounded down, plus a fixed amount for some kinds: 300
// bytes of text give 100 + 4 = 104. An image costs the same whatever its size. The last branch
// takes Native, and a kind newly added to the variant would land there too.
std::uint64_t estimate_block_tokens(const AnswerBlock& block) {
    return std::visit(
        [](const auto& b) -> std::uint64_t {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, AnswerBlock::Text>) {
                return b.text.size() / 3 + 4;
            } else if constexpr (std::is_same_v<T, AnswerBlock::Image>) {
                return 1600;
            } else if constexpr (std::is_same_v<T, ToolCall>) {
                return (b.name.size() + to_json_text(b.input).size()) / 3 + 12;
            } else if constexpr (std::is_same_v<T, ToolResult>) {
                return b.content.size() / 3 + 12;
            } else {
                return to_json_text(b.value).size() / 3;
            }
        },
        block.value);
}

std::optional<ToolDef> next_kept_argument(std::span<const ToolDef> definitions, std::size_t& position,
                                          std::span<const std::string> held,
                                          std::span<const std::string> excluded) {
    const auto contains = [](std::span<const std::string> names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    while (position < definitions.size()) {
        // The position moves on before the checks, so skipped and returned definitions alike are
        // passed for good. With a, render_ui and b, `held` containing a and `position` 0, the
        // first call yields b and leaves 3; the next yields nothing.
        const ToolDef& def = definitions[position++];
        if (contains(held, def.name)) continue;
        if (def.name == "request_tools" || def.name == "find_tools") continue;
        if (def.name == "render_ui" || def.name == "render_openui") continue;
        if (!excluded.empty() && contains(excluded, def.name)) continue;
        return def;
    }
    return std::nullopt;
}

}  // namespace brelin::llm
