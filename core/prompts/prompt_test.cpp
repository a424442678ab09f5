#include "core/prompts/prompt_test.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/openui/openui_page.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/embedded.hpp"

namespace brelin::prompts {

namespace {

constexpr std::string_view kDataMarker = "/*DATA*/null";
constexpr std::size_t kCallArgumentChars = 200;

std::string text_member(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return {};
    auto found = input.find(key);
    return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> text_member_if_any(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return std::nullopt;
    auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

std::size_t tools_chars(std::span<const llm::ToolDef> tools) {
    std::size_t total = 0;
    for (const auto& tool : tools)
        total += char_count(tool.description) + char_count(to_json_text(tool.parameters));
    return total;
}

void record_answer(PromptTestSide& side, const llm::ModelAnswer& answer, const StandalonePage& standalone) {
    if (answer.stop.kind == llm::StopReason::Kind::CutOff) {
        // What arrived is not a finished answer: show why, keep the calls for the record, show no app.
        side.error = std::string(llm::kCutOffText);
        for (const auto& call : llm::tool_calls_of_blocks(answer.blocks)) {
            side.calls.push_back(call.name + " " + first_chars(to_json_text(call.input), kCallArgumentChars));
        }
        side.text = llm::text_of_blocks(answer.blocks);
        return;
    }
    side.input_tokens = answer.usage.input_tokens;
    side.output_tokens = answer.usage.output_tokens;
    side.cache_read_tokens = answer.usage.cache_read;
    side.stop = llm::stop_reason_debug(answer.stop);
    side.text = llm::text_of_blocks(answer.blocks);
    for (const auto& call : llm::tool_calls_of_blocks(answer.blocks)) {
        if (call.name == "render_ui") {
            if (auto html = text_member_if_any(call.input, "html")) {
                side.app_title = text_member(call.input, "title");
                side.app_page = standalone ? standalone(*html) : *html;
                side.app_source = std::move(*html);
                side.openui = false;
                continue;
            }
        } else if (call.name == "render_openui") {
            if (auto code = text_member_if_any(call.input, "code")) {
                side.app_title = text_member(call.input, "title");
                auto page = openui_page(side.app_title, *code);
                side.app_page = standalone ? standalone(std::move(page)) : std::move(page);
                side.app_source = std::move(*code);
                side.openui = true;
                continue;
            }
        }
        side.calls.push_back(call.name + " " + first_chars(to_json_text(call.input), kCallArgumentChars));
    }
}

std::string prompt_test_summary(const PromptTestSide& manual, const PromptTestSide& automatic) {
    auto part = [](const PromptTestSide& side) {
        return fmt::format("{}: {} characters, {} tools, {:.1f} s.", side.name, char_count(side.system),
                           side.tools.size(), side.total_ms / 1000.0);
    };
    return part(manual) + " " + part(automatic);
}

OrderedJson prompt_test_side_json(const PromptTestSide& side) {
    OrderedJson out = OrderedJson::object();
    out["name"] = side.name;
    out["prompt"] = side.prompt;
    out["system"] = side.system;
    out["tools"] = side.tools;
    out["tools_chars"] = side.tools_chars;
    out["sections"] = side.sections;
    out["left_out"] = side.left_out;
    out["decisions"] = side.decisions.is_null()
                           ? OrderedJson(nullptr)
                           : parse_json_ordered(to_json_text(side.decisions)).value_or(nullptr);
    out["prompt_ms"] = side.prompt_ms;
    out["first_text_ms"] = side.first_text_ms ? OrderedJson(*side.first_text_ms) : OrderedJson(nullptr);
    out["model_ms"] = side.model_ms;
    out["total_ms"] = side.total_ms;
    out["input_tokens"] = side.input_tokens;
    out["output_tokens"] = side.output_tokens;
    out["cache_read_tokens"] = side.cache_read_tokens;
    out["stop"] = side.stop;
    out["error"] = optional_text(side.error);
    out["text"] = side.text;
    out["app_title"] = side.app_title;
    out["app_page"] = optional_text(side.app_page);
    out["app_source"] = optional_text(side.app_source);
    out["openui"] = side.openui;
    out["calls"] = side.calls;
    return out;
}

OrderedJson prompt_test_report_json(const PromptTestReport& report) {
    OrderedJson out = OrderedJson::object();
    out["request"] = report.request;
    out["prompt"] = report.prompt;
    out["model"] = report.model;
    out["clarifier"] = optional_text(report.clarifier);
    out["parallel"] = report.parallel;
    out["sides"] = OrderedJson::array();
    for (const auto& side : report.sides) out["sides"].push_back(prompt_test_side_json(side));
    return out;
}

std::string script_safe_json(const OrderedJson& value) {
    const std::string text = to_json_text(value);
    std::string out;
    out.reserve(text.size() + text.size() / 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else if (c == '<' && text.compare(i, 4, "<!--") == 0) {
            out += "<\\u0021--";
            i += 3;
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // Line and paragraph separators end a line inside older script parsers.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string prompt_test_page(const PromptTestReport& report) {
    std::string page(embedded_prompt_test_page());
    if (auto at = page.find(kDataMarker); at != std::string::npos)
        page.replace(at, kDataMarker.size(), script_safe_json(prompt_test_report_json(report)));
    return page;
}

std::string clarifier_state_word(bool settled) {
    return settled ? "\"settled\"" : "\"unasked\"";
}

}  // namespace brelin::prompts
