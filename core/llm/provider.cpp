#include "core/llm/provider.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/json.hpp"

namespace brelin::llm {
namespace {

constexpr std::array<std::string_view, 6> kFixedIds = {"anthropic", "openai",     "opencode-go",
                                                       "mistral",   "openrouter", "local"};

// Custom ids live for the rest of the process: entries are never removed, so the pointers stay valid.
const std::string* intern_custom_id(std::string_view id) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::unique_ptr<std::string>> interned;
    std::lock_guard lock(mutex);
    auto it = interned.find(std::string(id));
    if (it == interned.end()) {
        it = interned.emplace(std::string(id), std::make_unique<std::string>(id)).first;
    }
    return it->second.get();
}

}  // namespace

std::string_view ProviderKind::id() const {
    if (tag_ == Tag::Custom)
        return custom_ != nullptr ? std::string_view(*custom_) : std::string_view("custom");
    return kFixedIds[static_cast<std::size_t>(tag_)];
}

std::strong_ordering operator<=>(const ProviderKind& a, const ProviderKind& b) {
    if (auto c = a.tag_ <=> b.tag_; c != 0) return c;
    return a.id().compare(b.id()) <=> 0;
}

std::optional<ProviderKind> parse_provider(std::string_view id) {
    for (std::size_t i = 0; i < kFixedIds.size(); ++i) {
        if (id == kFixedIds[i]) return ProviderKind(static_cast<ProviderKind::Tag>(i), nullptr);
    }
    if (id == "custom" || (id.starts_with("custom:") && id.size() > 7)) {
        return ProviderKind(ProviderKind::Tag::Custom, intern_custom_id(id));
    }
    return std::nullopt;
}

std::string provider_debug_name(const ProviderKind& kind) {
    switch (kind.tag()) {
        case ProviderKind::Tag::Anthropic:
            return "Anthropic";
        case ProviderKind::Tag::OpenAi:
            return "OpenAi";
        case ProviderKind::Tag::OpenCodeGo:
            return "OpenCodeGo";
        case ProviderKind::Tag::Mistral:
            return "Mistral";
        case ProviderKind::Tag::OpenRouter:
            return "OpenRouter";
        case ProviderKind::Tag::Local:
            return "Local";
        case ProviderKind::Tag::Custom:
            return "Custom(" + to_json_text(Json(std::string(kind.id()))) + ")";
    }
    return "Custom";
}

std::uint32_t default_context_window(const ProviderKind& kind, std::string_view model) {
    std::string id(model);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    const auto start = id.find_first_not_of('~');
    const std::string_view lowered =
        start == std::string::npos ? std::string_view() : std::string_view(id).substr(start);
    const auto has_any = [&](std::initializer_list<std::string_view> needles) {
        return std::any_of(needles.begin(), needles.end(),
                           [&](std::string_view n) { return lowered.find(n) != std::string_view::npos; });
    };
    if (has_any({"gemini", "gpt-4.1"})) return 1000000;
    if (has_any({"gpt-5"})) return 272000;
    if (has_any({"claude", "glm-4.6", "glm-4.7", "glm-5"})) return 200000;
    if (has_any({"minimax"})) return 196000;
    if (has_any({"kimi", "qwen3", "grok-4", "grok-code"})) return 256000;
    return kind.tag() == ProviderKind::Tag::Local ? 32768 : 128000;
}

}  // namespace brelin::llm
