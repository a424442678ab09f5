#include "core/llm/openai.hpp"

#include <algorithm>
#include <asio.hpp>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/json.hpp"
#include "core/llm/transport.hpp"

namespace brelin::llm {
namespace {

using nlohmann::json;

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

bool non_empty_string(const json* value) {
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

std::uint64_t count_of(const json& object, std::string_view key) {
    std::uint64_t n = 0;
    read_count(object, key, n);
    return n;
}

std::uint64_t nested_count(const json& object, std::string_view outer, std::string_view key) {
    const json* inner = json_member(object, outer);
    return inner != nullptr ? count_of(*inner, key) : 0;
}

std::string joined_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += texts[i];
    }
    return out;
}

}  // namespace

std::size_t partial_tag_suffix(std::string_view text) {
    for (std::size_t n = std::min<std::size_t>(7, text.size()); n > 0; --n) {
        // Both tags begin with '<': only an ending from one can be the start of either.
        if (text[text.size() - n] != '<') continue;
        const std::string_view ending = text.substr(text.size() - n);
        if (kOpen.starts_with(ending) || kClose.starts_with(ending)) return n;
    }
    return 0;
}

Usage usage_from_openai(const json& usage) {
    const std::uint64_t prompt = std::max(count_of(usage, "prompt_tokens"), count_of(usage, "input_tokens"));
    const std::uint64_t cached = std::max(nested_count(usage, "prompt_tokens_details", "cached_tokens"),
                                          nested_count(usage, "input_tokens_details", "cached_tokens"));
    const std::uint64_t written = nested_count(usage, "prompt_tokens_details", "cache_write_tokens");
    const std::uint64_t output =
        std::max(count_of(usage, "completion_tokens"), count_of(usage, "output_tokens"));
    std::uint64_t input = prompt > cached ? prompt - cached : 0;
    input = input > written ? input - written : 0;
    return Usage{input, output, cached, written};
}

json chat_completions_body(const ModelConnection& connection, const ModelRequest& request) {
    const bool openrouter = connection.provider == ProviderKind::OpenRouter;
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", std::string(request.system)}});
    for (const auto& message : request.messages) {
        std::vector<std::string> texts;
        if (message.role == MessageRole::User) {
            json pictures = json::array();
            for (const auto& block : message.content) {
                if (const auto* result = block.get_if<ToolResult>()) {
                    messages.push_back({{"role", "tool"},
                                        {"tool_call_id", result->tool_call_id},
                                        {"content", result->content}});
                } else if (const auto* text = block.get_if<AnswerBlock::Text>()) {
                    texts.push_back(text->text);
                } else if (const auto* image = block.get_if<AnswerBlock::Image>()) {
                    pictures.push_back(
                        {{"type", "image_url"},
                         {"image_url", {{"url", "data:" + image->media_type + ";base64," + image->data}}}});
                }
            }
            if (!pictures.empty()) {
                json content = json::array({{{"type", "text"}, {"text", joined_texts(texts)}}});
                for (auto& picture : pictures) content.push_back(std::move(picture));
                messages.push_back({{"role", "user"}, {"content", std::move(content)}});
            } else if (!texts.empty()) {
                messages.push_back({{"role", "user"}, {"content", joined_texts(texts)}});
            }
        } else {
            json calls = json::array();
            const json* details = nullptr;
            for (const auto& block : message.content) {
                if (const auto* text = block.get_if<AnswerBlock::Text>()) {
                    texts.push_back(text->text);
                } else if (const auto* call = block.get_if<ToolCall>()) {
                    calls.push_back(
                        {{"id", call->id},
                         {"type", "function"},
                         {"function", {{"name", call->name}, {"arguments", to_json_text(call->input)}}}});
                } else if (const auto* native = block.get_if<AnswerBlock::Native>()) {
                    if (native->reasoning_details) details = &native->value;
                }
            }
            json assistant = {{"role", "assistant"}, {"content", joined_texts(texts)}};
            if (!calls.empty()) assistant["tool_calls"] = std::move(calls);
            if (openrouter && details != nullptr) assistant["reasoning_details"] = *details;
            messages.push_back(std::move(assistant));
        }
    }

    json body = json::object();
    body["model"] = connection.model;
    body["stream"] = true;
    body["messages"] = std::move(messages);
    if (connection.provider != ProviderKind::Mistral) body["stream_options"] = {{"include_usage", true}};
    if (openrouter) {
        std::string_view model = connection.model;
        while (model.starts_with('~')) model.remove_prefix(1);
        if (model.size() >= 10 && model.starts_with("anthropic/"))
            body["cache_control"] = {{"type", "ephemeral"}};
    }
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) {
            tools.push_back({{"type", "function"},
                             {"function",
                              {{"name", tool.name},
                               {"description", tool.description},
                               {"parameters", tool.parameters}}}});
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

void ChatReader::append_answer_piece(std::string_view piece) {
    if (answer_.empty()) piece = trim_white_start(piece);
    if (piece.empty()) return;
    answer_ += piece;
    sink_(StreamEvent{StreamEvent::Text{piece}});
}

void ChatReader::push_answer_text(std::string_view piece) {
    held_ += piece;
    for (;;) {
        if (in_thinking_) {
            const auto close = held_.find(kClose);
            if (close == std::string::npos) {
                held_.erase(0, held_.size() - partial_tag_suffix(held_));
                sink_(StreamEvent{StreamEvent::Thinking{}});
                return;
            }
            held_.erase(0, close + kClose.size());
            in_thinking_ = false;
            continue;
        }
        const auto open = held_.find(kOpen);
        const auto close = held_.find(kClose);
        if (open == std::string::npos && close == std::string::npos) {
            // Handed on from where it is held, then dropped: no copy of the visible text.
            const std::size_t visible = held_.size() - partial_tag_suffix(held_);
            append_answer_piece(std::string_view(held_).substr(0, visible));
            held_.erase(0, visible);
            return;
        }
        if (open != std::string::npos && (close == std::string::npos || open < close)) {
            const std::string visible = held_.substr(0, open);
            held_.erase(0, open + kOpen.size());
            append_answer_piece(visible);
            in_thinking_ = true;
            sink_(StreamEvent{StreamEvent::Thinking{}});
            continue;
        }
        // A closing tag without an opening one: everything so far was reasoning.
        answer_.clear();
        held_.erase(0, close + kClose.size());
        sink_(StreamEvent{StreamEvent::Thinking{}});
    }
}

std::expected<void, std::string> ChatReader::handle_chat_delta(const json& delta) {
    if (!delta.is_object()) return {};
    if (const json* content = json_member(delta, "content")) {
        if (non_empty_string(content)) {
            push_answer_text(content->get_ref<const std::string&>());
        } else if (content->is_array()) {
            for (const auto& part : *content) {
                if (!part.is_object()) continue;
                const json* type = json_member(part, "type");
                if (type == nullptr || !type->is_string()) continue;
                if (*type == "thinking") {
                    sink_(StreamEvent{StreamEvent::Thinking{}});
                } else if (*type == "text") {
                    const json* text = json_member(part, "text");
                    if (non_empty_string(text)) push_answer_text(text->get_ref<const std::string&>());
                }
            }
        }
    }
    for (const char* key : {"reasoning_content", "reasoning"}) {
        if (non_empty_string(json_member(delta, key))) sink_(StreamEvent{StreamEvent::Thinking{}});
    }
    const json* pieces = json_member(delta, "tool_calls");
    if (pieces == nullptr || !pieces->is_array()) return {};
    for (const auto& piece : *pieces) {
        ToolPiece read;
        std::uint64_t position = 0;
        if (read_count(piece, "index", position)) read.index = position;
        std::string_view id, name, arguments;
        std::string object_text;
        if (const json* value = json_member(piece, "id"); value != nullptr && value->is_string()) {
            id = value->get_ref<const std::string&>();
            read.id = &id;
        }
        if (const json* function = json_member(piece, "function")) {
            read.has_function = true;
            if (const json* value = json_member(*function, "name"); value != nullptr && value->is_string()) {
                name = value->get_ref<const std::string&>();
                read.name = &name;
            }
            if (const json* value = json_member(*function, "arguments"); value != nullptr) {
                if (value->is_string()) {
                    arguments = value->get_ref<const std::string&>();
                    read.arguments = &arguments;
                } else if (value->is_object()) {
                    object_text = to_json_text(*value);
                    read.arguments_object = &object_text;
                }
            }
        }
        if (auto applied = apply_tool_piece(read); !applied) return applied;
    }
    return {};
}

std::expected<void, std::string> ChatReader::apply_tool_piece(const ToolPiece& piece) {
    std::uint64_t position = 0;
    if (piece.index) {
        position = *piece.index;
    } else if (piece.id != nullptr && !piece.id->empty()) {
        position = calls_.size();
    } else {
        position = calls_.empty() ? 0 : calls_.size() - 1;
    }
    if (position >= kMaxToolCalls) {
        return std::unexpected("The answer has more than " + std::to_string(kMaxToolCalls) +
                               " tool calls; reading stopped.");
    }
    if (position >= calls_.size()) calls_.resize(position + 1);
    PendingToolCall& entry = calls_[position];
    if (piece.id != nullptr) entry.id = std::string(*piece.id);
    if (!piece.has_function) return {};
    if (piece.name != nullptr && entry.name.empty() && !piece.name->empty()) {
        entry.name = std::string(*piece.name);
        sink_(StreamEvent{StreamEvent::ToolStarted{entry.name}});
    }
    if (piece.arguments != nullptr) {
        entry.arguments += *piece.arguments;
    } else if (piece.arguments_object != nullptr) {
        entry.arguments = *piece.arguments_object;
    } else {
        return {};
    }
    if (!entry.name.empty()) sink_(StreamEvent{StreamEvent::ToolInput{entry.name, entry.arguments}});
    return {};
}

std::expected<void, std::string> ChatReader::merge_reasoning_details(const json& delta) {
    const json* details = json_member(delta, "reasoning_details");
    if (details == nullptr || !details->is_array() || details->empty()) return {};
    for (const auto& item : *details) {
        // Kept objects are found by their "index" and "type" (a missing member counts as null); items that
        // are not objects are kept as they came and never merged into.
        const json* index = json_member(item, "index");
        const json* type = json_member(item, "type");
        std::string slot = to_json_text(json::array({index ? *index : json(), type ? *type : json()}));
        auto found = item.is_object() ? detail_positions_.find(slot) : detail_positions_.end();
        if (found == detail_positions_.end()) {
            if (reasoning_details_.size() >= kMaxReasoningDetails) {
                return std::unexpected("The answer has more than " + std::to_string(kMaxReasoningDetails) +
                                       " reasoning items; reading stopped.");
            }
            if (item.is_object()) detail_positions_.emplace(std::move(slot), reasoning_details_.size());
            reasoning_details_.push_back(item);
            continue;
        }
        json* kept = &reasoning_details_[found->second];
        for (const auto& [key, value] : item.items()) {
            if (value.is_null()) continue;
            if (value.is_string() && (key == "summary" || key == "text" || key == "data")) {
                // Appended in place: a long reasoning text arrives in many small pieces.
                json& target = (*kept)[key];
                if (!target.is_string()) target = std::string();
                target.get_ref<std::string&>() += value.get_ref<const std::string&>();
            } else {
                (*kept)[key] = value;
            }
        }
    }
    return {};
}

std::expected<void, std::string> ChatReader::handle_choice(const json& choice, std::string_view key) {
    if (!choice.is_object()) return {};
    if (const json* delta = json_member(choice, key)) {
        if (auto handled = handle_chat_delta(*delta); !handled) return handled;
        if (auto merged = merge_reasoning_details(*delta); !merged) return merged;
    }
    if (const json* reason = json_member(choice, "finish_reason"); reason != nullptr && reason->is_string()) {
        finish_reason_ = reason->get<std::string>();
        ended_ = true;
    }
    return {};
}

std::optional<std::expected<bool, std::string>> ChatReader::handled_fast(std::string_view data) {
    using Kind = JsonScan::Kind;
    if (!scan_.scan(data)) return std::nullopt;
    const JsonScan::Value* chunk = scan_.root();
    if (chunk->kind != Kind::Object) return std::nullopt;
    // What only the tree path reads: an error, the usage, reasoning details, content as a list, arguments as
    // an object.
    if (const auto* error = scan_.member(chunk, "error"); error != nullptr && error->kind != Kind::Null)
        return std::nullopt;
    if (const auto* usage = scan_.member(chunk, "usage"); usage != nullptr && usage->kind == Kind::Object)
        return std::nullopt;
    const JsonScan::Value* choice = scan_.element(scan_.member(chunk, "choices"), 0);
    if (choice == nullptr || choice->kind != Kind::Object) return std::nullopt;
    const JsonScan::Value* delta = scan_.member(choice, "delta");
    if (delta != nullptr && delta->kind != Kind::Object) delta = nullptr;
    const JsonScan::Value* content = scan_.member(delta, "content");
    if (content != nullptr && content->kind == Kind::Array) return std::nullopt;
    if (const auto* details = scan_.member(delta, "reasoning_details");
        details != nullptr && details->kind == Kind::Array && scan_.element(details, 0) != nullptr)
        return std::nullopt;
    const JsonScan::Value* pieces = scan_.member(delta, "tool_calls");
    if (pieces != nullptr && pieces->kind != Kind::Array) pieces = nullptr;
    for (std::size_t i = 0; pieces != nullptr; ++i) {
        const JsonScan::Value* piece = scan_.element(pieces, i);
        if (piece == nullptr) break;
        const auto* arguments = scan_.member(scan_.member(piece, "function"), "arguments");
        if (arguments != nullptr && arguments->kind == Kind::Object) return std::nullopt;
    }

    if (delta != nullptr) {
        if (content != nullptr && content->kind == Kind::String && !content->text.empty())
            push_answer_text(content->text);
        for (const char* key : {"reasoning_content", "reasoning"}) {
            if (!JsonScan::text_of(scan_.member(delta, key)).empty())
                sink_(StreamEvent{StreamEvent::Thinking{}});
        }
        for (std::size_t i = 0; pieces != nullptr; ++i) {
            const JsonScan::Value* piece = scan_.element(pieces, i);
            if (piece == nullptr) break;
            ToolPiece read;
            std::uint64_t position = 0;
            if (JsonScan::count(scan_.member(piece, "index"), position)) read.index = position;
            const auto* id = scan_.member(piece, "id");
            if (id != nullptr && id->kind == Kind::String) read.id = &id->text;
            const auto* function = scan_.member(piece, "function");
            read.has_function = function != nullptr;
            const auto* name = scan_.member(function, "name");
            if (name != nullptr && name->kind == Kind::String) read.name = &name->text;
            const auto* arguments = scan_.member(function, "arguments");
            if (arguments != nullptr && arguments->kind == Kind::String) read.arguments = &arguments->text;
            if (auto applied = apply_tool_piece(read); !applied)
                return std::expected<bool, std::string>(std::unexpected(std::move(applied.error())));
        }
    }
    if (const auto* reason = scan_.member(choice, "finish_reason");
        reason != nullptr && reason->kind == Kind::String) {
        finish_reason_ = std::string(reason->text);
        ended_ = true;
    }
    return std::expected<bool, std::string>(true);
}

std::expected<bool, std::string> ChatReader::handle_event(std::string_view data) {
    if (auto fast = handled_fast(data)) return std::move(*fast);
    if (trim_white(data) == "[DONE]") {
        ended_ = true;
        return false;
    }
    auto parsed = read_event_json(data, secret_, debug_);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return true;
    const json& chunk = **parsed;
    if (const json* error = json_member(chunk, "error"); error != nullptr && !error->is_null()) {
        const json* message = json_member(*error, "message");
        return std::unexpected(message != nullptr && message->is_string() ? message->get<std::string>()
                                                                          : std::string("stream error"));
    }
    if (const json* usage = json_member(chunk, "usage"); usage != nullptr && usage->is_object()) {
        usage_ = usage_from_openai(*usage);
    }
    if (const json* choices = json_member(chunk, "choices");
        choices != nullptr && choices->is_array() && !choices->empty()) {
        TRY(handle_choice(choices->front(), "delta"));
    }
    return true;
}

std::expected<void, std::string> ChatReader::handle_document(const json& document) {
    ended_ = true;
    if (const json* error = json_member(document, "error"); error != nullptr && !error->is_null()) {
        const json* message = json_member(*error, "message");
        return std::unexpected(message != nullptr && message->is_string() ? message->get<std::string>()
                                                                          : std::string("model error"));
    }
    if (const json* choices = json_member(document, "choices");
        choices != nullptr && choices->is_array() && !choices->empty()) {
        if (auto handled = handle_choice(choices->front(), "message"); !handled) return handled;
    }
    if (const json* usage = json_member(document, "usage"); usage != nullptr && usage->is_object()) {
        usage_ = usage_from_openai(*usage);
    }
    return {};
}

std::expected<ModelAnswer, std::string> ChatReader::finish() {
    if (!in_thinking_) {
        answer_ += answer_.empty() ? trim_white_start(held_) : std::string_view(held_);
    }
    held_.clear();
    ModelAnswer answer;
    if (!answer_.empty()) answer.blocks.push_back(AnswerBlock::text(std::move(answer_)));
    if (openrouter_ && !calls_.empty() && !reasoning_details_.empty()) {
        answer.blocks.push_back(AnswerBlock::native(std::move(reasoning_details_), true));
    }
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        auto& call = calls_[i];
        if (call.name.empty()) continue;
        std::string id = call.id.empty() ? "call_" + std::to_string(i) : std::move(call.id);
        auto input = parse_tool_input(call.arguments);
        if (!input) return std::unexpected(std::move(input.error()));
        answer.blocks.push_back(
            AnswerBlock::tool_call({std::move(id), std::move(call.name), std::move(*input)}));
    }
    if (!ended_) {
        answer.stop = StopReason::cut_off();
    } else if (!calls_.empty()) {
        answer.stop = StopReason::tool_use();
    } else if (!finish_reason_ || *finish_reason_ == "stop") {
        answer.stop = StopReason::end_turn();
    } else if (*finish_reason_ == "length") {
        answer.stop = StopReason::max_tokens();
    } else if (*finish_reason_ == "content_filter") {
        answer.stop = StopReason::refusal("content filter");
    } else {
        answer.stop = StopReason::other(*finish_reason_);
    }
    answer.usage = usage_;
    return answer;
}

asio::awaitable<CallResult> chat_completions_call(const ModelConnection& connection,
                                                  const ModelRequest& request, const StreamSink& sink) {
    ChatReader reader(sink, connection.provider == ProviderKind::OpenRouter, connection.api_key.value_or(""),
                      connection.debug.get());
    StreamHandlers handlers;
    handlers.on_event = [&](const SseEvent& event) -> EventOutcome {
        return reader.handle_event(event.data);
    };
    handlers.on_document = [&](const json& document) { return reader.handle_document(document); };
    auto streamed = co_await post_openai_style(connection, "openai", "/chat/completions",
                                               chat_completions_body(connection, request), handlers);
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));
    co_return finish_call(reader.finish());
}

}  // namespace brelin::llm
