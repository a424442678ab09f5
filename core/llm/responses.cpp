#include "core/llm/responses.hpp"

#include <asio.hpp>

#include "base/unicode.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/llm/openai.hpp"
#include "core/llm/transport.hpp"

namespace brelin::llm {
namespace {

using nlohmann::json;

std::string too_many_items() {
    return "The answer has more than " + std::to_string(ResponsesReader::kMaxItems) +
           " items; reading stopped.";
}

}  // namespace

json responses_body(const ModelConnection& connection, const ModelRequest& request) {
    json input = json::array();
    for (const auto& message : request.messages) {
        for (const auto& block : message.content) {
            if (message.role == MessageRole::User) {
                if (const auto* text = block.get_if<AnswerBlock::Text>()) {
                    input.push_back(
                        {{"role", "user"},
                         {"content", json::array({{{"type", "input_text"}, {"text", text->text}}})}});
                } else if (const auto* image = block.get_if<AnswerBlock::Image>()) {
                    input.push_back(
                        {{"role", "user"},
                         {"content", json::array({{{"type", "input_image"},
                                                   {"image_url", "data:" + image->media_type + ";base64," +
                                                                     image->data}}})}});
                } else if (const auto* result = block.get_if<ToolResult>()) {
                    input.push_back({{"type", "function_call_output"},
                                     {"call_id", result->tool_call_id},
                                     {"output", result->content}});
                }
            } else {
                if (const auto* text = block.get_if<AnswerBlock::Text>();
                    text != nullptr && !text->text.empty()) {
                    input.push_back(
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"content", json::array({{{"type", "output_text"}, {"text", text->text}}})}});
                } else if (const auto* call = block.get_if<ToolCall>()) {
                    input.push_back({{"type", "function_call"},
                                     {"call_id", call->id},
                                     {"name", call->name},
                                     {"arguments", to_json_text(call->input)}});
                }
            }
        }
    }
    json body = {{"model", connection.model},
                 {"instructions", std::string(request.system)},
                 {"input", std::move(input)},
                 {"stream", true},
                 {"store", false}};
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) {
            tools.push_back({{"type", "function"},
                             {"name", tool.name},
                             {"description", tool.description},
                             {"parameters", tool.parameters}});
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

void append_output_text(std::string& text, const json& content_item) {
    if (json_text(content_item, "type") != "output_text") return;
    const json* piece = json_member(content_item, "text");
    if (piece != nullptr && piece->is_string()) text += piece->get_ref<const std::string&>();
}

std::expected<std::vector<AnswerBlock>, std::string> responses_output_blocks(const json& items) {
    std::vector<AnswerBlock> blocks;
    if (!items.is_array()) return blocks;
    for (const auto& item : items) {
        const std::string type = json_text(item, "type");
        if (type == "function_call") {
            const json* call_id = json_member(item, "call_id");
            const json* id = json_member(item, "id");
            std::string identifier = call_id != nullptr && call_id->is_string() ? call_id->get<std::string>()
                                     : id != nullptr && id->is_string()         ? id->get<std::string>()
                                                                                : std::string("call");
            auto input = parse_tool_input(json_text(item, "arguments"));
            if (!input) return std::unexpected(std::move(input.error()));
            blocks.push_back(
                AnswerBlock::tool_call({std::move(identifier), json_text(item, "name"), std::move(*input)}));
        } else if (type == "message") {
            const json* content = json_member(item, "content");
            if (content == nullptr || !content->is_array()) continue;
            std::string text;
            for (const auto& part : *content) append_output_text(text, part);
            if (!text.empty()) blocks.push_back(AnswerBlock::text(std::move(text)));
        }
    }
    return blocks;
}

StopReason responses_stop_reason(std::string_view status, const json& incomplete_details,
                                 const std::vector<AnswerBlock>& blocks) {
    for (const auto& block : blocks) {
        if (block.get_if<ToolCall>() != nullptr) return StopReason::tool_use();
    }
    if (status == "completed" || status.empty()) return StopReason::end_turn();
    if (status == "incomplete") {
        if (json_text(incomplete_details, "reason") == "content_filter")
            return StopReason::refusal("content filter");
        return StopReason::max_tokens();
    }
    return StopReason::other(std::string(status));
}

std::optional<bool> ResponsesReader::handled_fast(std::string_view data) {
    if (!scan_.scan(data)) return std::nullopt;
    const JsonScan::Value* event = scan_.root();
    const std::string_view type = JsonScan::text_of(scan_.member(event, "type"));
    const JsonScan::Value* delta = scan_.member(event, "delta");
    if (type == "response.output_text.delta") {
        if (delta != nullptr && delta->kind == JsonScan::Kind::String)
            sink_(StreamEvent{StreamEvent::Text{delta->text}});
        return true;
    }
    if (type == "response.function_call_arguments.delta") {
        std::uint64_t index = 0;
        if (!JsonScan::count(scan_.member(event, "output_index"), index)) return true;
        auto open = open_calls_.find(index);
        if (open != open_calls_.end() && delta != nullptr && delta->kind == JsonScan::Kind::String) {
            open->second.arguments += delta->text;
            sink_(StreamEvent{StreamEvent::ToolInput{open->second.name, open->second.arguments}});
        }
        return true;
    }
    if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
        sink_(StreamEvent{StreamEvent::Thinking{}});
        return true;
    }
    return std::nullopt;
}

std::expected<bool, std::string> ResponsesReader::handle_event(std::string_view data) {
    if (auto fast = handled_fast(data)) return *fast;
    if (trim_white(data) == "[DONE]") return false;
    auto parsed = read_event_json(data, secret_, debug_);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return true;
    const json& event = **parsed;
    const json* type_value = json_member(event, "type");
    if (type_value == nullptr || !type_value->is_string()) return true;
    const std::string& type = type_value->get_ref<const std::string&>();
    std::uint64_t index = 0;
    const bool has_index = read_count(event, "output_index", index);

    if (type == "response.output_text.delta") {
        const json* delta = json_member(event, "delta");
        if (delta != nullptr && delta->is_string())
            sink_(StreamEvent{StreamEvent::Text{delta->get_ref<const std::string&>()}});
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
        sink_(StreamEvent{StreamEvent::Thinking{}});
    } else if (type == "response.output_item.added") {
        const json* item = json_member(event, "item");
        const json* item_type = item != nullptr ? json_member(*item, "type") : nullptr;
        if (item_type == nullptr || !item_type->is_string()) return true;
        if (*item_type == "reasoning") {
            sink_(StreamEvent{StreamEvent::Thinking{}});
        } else if (*item_type == "function_call") {
            if (open_calls_.size() >= kMaxItems && !open_calls_.contains(index))
                return std::unexpected(too_many_items());
            OpenCall& call = open_calls_[index] = OpenCall{json_text(*item, "name"), {}};
            sink_(StreamEvent{StreamEvent::ToolStarted{call.name}});
        }
    } else if (type == "response.function_call_arguments.delta") {
        // A delta that names no item is dropped: applied to item 0 it would corrupt that call.
        if (!has_index) return true;
        auto open = open_calls_.find(index);
        const json* delta = json_member(event, "delta");
        if (open != open_calls_.end() && delta != nullptr && delta->is_string()) {
            open->second.arguments += delta->get_ref<const std::string&>();
            sink_(StreamEvent{StreamEvent::ToolInput{open->second.name, open->second.arguments}});
        }
    } else if (type == "response.output_item.done") {
        const std::uint64_t key = has_index ? index : finished_.size();
        if (finished_.size() >= kMaxItems && !finished_.contains(key))
            return std::unexpected(too_many_items());
        const json* item = json_member(event, "item");
        finished_[key] = item != nullptr ? *item : json();
    } else if (type == "response.completed" || type == "response.incomplete") {
        const json* response = json_member(event, "response");
        final_ = response != nullptr ? *response : json();
    } else if (type == "response.failed") {
        const json* response = json_member(event, "response");
        const json* error = response != nullptr ? json_member(*response, "error") : nullptr;
        const json* message = error != nullptr ? json_member(*error, "message") : nullptr;
        return std::unexpected(message != nullptr && message->is_string()
                                   ? message->get<std::string>()
                                   : std::string("The response failed."));
    } else if (type == "error") {
        const json* message = json_member(event, "message");
        if (message != nullptr && message->is_string()) return std::unexpected(message->get<std::string>());
        if (auto nested = api_error_message(event)) return std::unexpected(std::move(*nested));
        return std::unexpected(std::string("stream error"));
    }
    return true;
}

void ResponsesReader::handle_document(const json& document) {
    final_ = document;
}

std::expected<ModelAnswer, std::string> ResponsesReader::finish() {
    static const json kNull;
    json items = json::array();
    const json* output = final_ ? json_member(*final_, "output") : nullptr;
    if (output != nullptr && output->is_array() && !output->empty()) {
        items = *output;
    } else {
        // The finished items stand in when the final response has no output (a document has none of them).
        for (auto& [index, item] : finished_) items.push_back(item);
    }
    ModelAnswer answer;
    auto blocks = responses_output_blocks(items);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    answer.blocks = std::move(*blocks);
    const std::string status = final_ ? json_text(*final_, "status") : std::string();
    const json* details = final_ ? json_member(*final_, "incomplete_details") : nullptr;
    answer.stop = final_ ? responses_stop_reason(status, details != nullptr ? *details : kNull, answer.blocks)
                         : StopReason::cut_off();
    const json* usage = final_ ? json_member(*final_, "usage") : nullptr;
    if (usage != nullptr && usage->is_object()) answer.usage = usage_from_openai(*usage);
    return answer;
}

asio::awaitable<CallResult> responses_call(const ModelConnection& connection, const ModelRequest& request,
                                           const StreamSink& sink) {
    ResponsesReader reader(sink, connection.api_key.value_or(""), connection.debug.get());
    StreamHandlers handlers;
    handlers.on_event = [&](const SseEvent& event) -> EventOutcome {
        return reader.handle_event(event.data);
    };
    handlers.on_document = [&](const json& document) -> std::expected<void, std::string> {
        reader.handle_document(document);
        return {};
    };
    auto streamed = co_await post_openai_style(connection, "responses", "/responses",
                                               responses_body(connection, request), handlers);
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));
    co_return finish_call(reader.finish());
}

}  // namespace brelin::llm
