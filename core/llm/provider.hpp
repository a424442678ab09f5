#pragma once
// Which model provider a call talks to, the connection a call receives, default context windows and the
// listing of a provider's models.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {
class DebugSink;
namespace http {
class Client;
}
}  // namespace brelin

namespace brelin::llm {

// A small value, freely copied. A custom provider keeps its whole id ("custom" or "custom:lab"), interned for
// the life of the process so that the value stays small.
class ProviderKind {
  public:
    // Ordered as the provider list shows them.
    enum class Tag : std::uint8_t { Anthropic, OpenAi, OpenCodeGo, Mistral, OpenRouter, Local, Custom };

    static const ProviderKind Anthropic;
    static const ProviderKind OpenAi;
    static const ProviderKind OpenCodeGo;
    static const ProviderKind Mistral;
    static const ProviderKind OpenRouter;
    static const ProviderKind Local;

    constexpr Tag tag() const { return tag_; }
    // "anthropic", "openai", "opencode-go", "mistral", "openrouter", "local", or a custom provider's own id.
    std::string_view id() const;

    friend bool operator==(const ProviderKind& a, const ProviderKind& b) {
        return a.tag_ == b.tag_ && a.custom_ == b.custom_;
    }
    friend std::strong_ordering operator<=>(const ProviderKind& a, const ProviderKind& b);

  private:
    friend std::optional<ProviderKind> parse_provider(std::string_view id);
    constexpr ProviderKind(Tag tag, const std::string* custom) : tag_(tag), custom_(custom) {}

    Tag tag_;
    const std::string* custom_;  // the interned id of a custom provider, else null
};

inline constexpr ProviderKind ProviderKind::Anthropic{Tag::Anthropic, nullptr};
inline constexpr ProviderKind ProviderKind::OpenAi{Tag::OpenAi, nullptr};
inline constexpr ProviderKind ProviderKind::OpenCodeGo{Tag::OpenCodeGo, nullptr};
inline constexpr ProviderKind ProviderKind::Mistral{Tag::Mistral, nullptr};
inline constexpr ProviderKind ProviderKind::OpenRouter{Tag::OpenRouter, nullptr};
inline constexpr ProviderKind ProviderKind::Local{Tag::Local, nullptr};

// The six fixed ids byte for byte, "custom", or "custom:" with at least one more character; else nothing.
// Thread-safe.
std::optional<ProviderKind> parse_provider(std::string_view id);

// How a kind reads in diagnostic output: the variant's name; a custom one as Custom("custom:lab").
std::string provider_debug_name(const ProviderKind& kind);

// Everything one model call needs to reach the model; resolved from the settings before each call and
// read-only afterwards.
struct ModelConnection {
    ProviderKind provider = ProviderKind::Anthropic;
    std::string base_url;  // without a trailing "/"
    std::string model;
    std::string effort;  // as the settings hold it; read only by the Anthropic client
    std::optional<std::string> api_key;
    std::optional<std::string> session;    // "x-opencode-session", OpenCode Go only
    std::shared_ptr<http::Client> client;  // the program's shared HTTP client
    // Where the call's request, streamed events, outcome and errors are reported (core/debug_sink.hpp);
    // null: nowhere, and the request is numbered 0.
    std::shared_ptr<DebugSink> debug;
    // The model's context window in tokens when the settings or the server's login name one.
    std::optional<std::uint64_t> context_window;
};

// One model a provider offers.
struct ModelInfo {
    std::string id;    // what the settings store
    std::string name;  // what the person is shown
    bool operator==(const ModelInfo&) const = default;
};

// The context window assumed for a model when the settings name none.
std::uint32_t default_context_window(const ProviderKind& kind, std::string_view model);

}  // namespace brelin::llm
