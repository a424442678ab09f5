#include "app/model_resolution.hpp"

#include <algorithm>
#include <cstdlib>

namespace brelin {
namespace {

using Tag = llm::ProviderKind::Tag;

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool blank(const std::optional<std::string>& text) {
    return !text || trim(*text).empty();
}

std::string without_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

bool provider_needs_key(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
        case Tag::OpenAi:
        case Tag::OpenCodeGo:
        case Tag::Mistral:
        case Tag::OpenRouter:
            return true;
        case Tag::Local:
        case Tag::Custom:
            return false;
    }
    return false;
}

std::string_view provider_label(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
            return "Anthropic (Claude)";
        case Tag::OpenAi:
            return "OpenAI";
        case Tag::OpenCodeGo:
            return "OpenCode Go";
        case Tag::Mistral:
            return "Mistral";
        case Tag::OpenRouter:
            return "OpenRouter";
        case Tag::Local:
            return "Local (Ollama, LM Studio, llama.cpp)";
        case Tag::Custom:
            return "Custom OpenAI-compatible";
    }
    return "";
}

std::string_view builtin_base_url(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
            return "https://api.anthropic.com";
        case Tag::OpenAi:
            return "https://api.openai.com/v1";
        case Tag::OpenCodeGo:
            return "https://opencode.ai/zen/go/v1";
        case Tag::Mistral:
            return "https://api.mistral.ai/v1";
        case Tag::OpenRouter:
            return "https://openrouter.ai/api/v1";
        case Tag::Local:
            return "http://127.0.0.1:1234/v1";
        case Tag::Custom:
            return "";
    }
    return "";
}

std::optional<std::string_view> provider_key_variable(const llm::ProviderKind& kind) {
    switch (kind.tag()) {
        case Tag::Anthropic:
            return "ANTHROPIC_API_KEY";
        case Tag::OpenAi:
            return "OPENAI_API_KEY";
        case Tag::OpenCodeGo:
            return "OPENCODE_API_KEY";
        case Tag::Mistral:
            return "MISTRAL_API_KEY";
        case Tag::OpenRouter:
            return "OPENROUTER_API_KEY";
        case Tag::Local:
        case Tag::Custom:
            return std::nullopt;
    }
    return std::nullopt;
}

ProviderSettings provider_settings(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    return it == table.end() ? ProviderSettings{} : it->second;
}

std::optional<std::string> provider_model(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    if (it != table.end() && !blank(it->second.model)) return it->second.model;
    if (kind.tag() == Tag::Anthropic) return std::string(kDefaultAnthropicModel);
    return std::nullopt;
}

std::string provider_base_url(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    if (it != table.end() && !blank(it->second.base_url))
        return without_trailing_slashes(*it->second.base_url);
    return without_trailing_slashes(builtin_base_url(kind));
}

std::optional<std::uint64_t> provider_context_window(const ProviderTable& table,
                                                     const llm::ProviderKind& kind, std::string_view model) {
    auto it = table.find(std::string(kind.id()));
    if (it == table.end()) return std::nullopt;
    const auto& windows = it->second.context_windows;
    auto window = windows.find(std::string(trim(model)));
    if (window == windows.end()) return std::nullopt;
    return window->second;
}

std::string provider_display_name(const ProviderTable& table, const llm::ProviderKind& kind) {
    if (kind.tag() == Tag::Custom) {
        auto it = table.find(std::string(kind.id()));
        if (it != table.end() && !blank(it->second.name)) return *it->second.name;
    }
    return std::string(provider_label(kind));
}

std::uint64_t effective_max_steps(const ProviderTable& table, const llm::ProviderKind& kind) {
    auto it = table.find(std::string(kind.id()));
    if (it == table.end() || !it->second.max_steps) return kDefaultMaxSteps;
    return std::clamp<std::uint64_t>(*it->second.max_steps, 1, 1000);
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    std::string_view trimmed = trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

CredentialEntry provider_keychain_entry(const llm::ProviderKind& kind) {
    return CredentialEntry{std::string(kCredentialService), std::string(kind.id())};
}

std::optional<std::string> provider_api_key(const llm::ProviderKind& kind) {
    if (auto variable = provider_key_variable(kind)) {
        if (auto key = env_nonempty(std::string(*variable).c_str())) return key;
    }
    return read_credential(provider_keychain_entry(kind));
}

std::string model_login_server() {
    Config fresh = load_config();
    Storage storage = storage_or_default(fresh);
    StorageMode place = storage_override().value_or(storage.mode);
    if (place == StorageMode::api && !blank(storage.api_url)) return *storage.api_url;
    return std::string(DEFAULT_SERVER_URL);
}

}  // namespace brelin
