#include "core/llm/provider.hpp"

#include <gtest/gtest.h>

namespace brelin::llm {
namespace {

TEST(ParseProvider, ReadsFixedAndCustomIdsExactly) {
    struct Case {
        const char* id;
        std::optional<ProviderKind::Tag> tag;
    };
    const Case cases[] = {
        {"anthropic", ProviderKind::Tag::Anthropic},
        {"openai", ProviderKind::Tag::OpenAi},
        {"opencode-go", ProviderKind::Tag::OpenCodeGo},
        {"mistral", ProviderKind::Tag::Mistral},
        {"openrouter", ProviderKind::Tag::OpenRouter},
        {"local", ProviderKind::Tag::Local},
        {"custom", ProviderKind::Tag::Custom},
        {"custom:x", ProviderKind::Tag::Custom},
        {"custom:my lab", ProviderKind::Tag::Custom},
        {"OpenAI", std::nullopt},
        {"Custom", std::nullopt},
        {"custom:", std::nullopt},
        {"", std::nullopt},
        {" openai", std::nullopt},
        {"customx", std::nullopt},
    };
    for (const auto& c : cases) {
        auto kind = parse_provider(c.id);
        ASSERT_EQ(kind.has_value(), c.tag.has_value()) << c.id;
        if (kind) {
            EXPECT_EQ(kind->tag(), *c.tag) << c.id;
            EXPECT_EQ(kind->id(), c.id);
        }
    }
}

TEST(ParseProvider, InternsCustomIds) {
    auto a = parse_provider("custom:lab");
    auto b = parse_provider("custom:lab");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->id().data(), b->id().data());  // the same stored text
    EXPECT_EQ(a->id(), "custom:lab");
    EXPECT_NE(*a, *parse_provider("custom:other"));
    EXPECT_NE(*parse_provider("custom"), *a);
}

TEST(ProviderKind, OrdersAndPrintsAsListed) {
    EXPECT_LT(ProviderKind::Anthropic, ProviderKind::OpenAi);
    EXPECT_LT(ProviderKind::Local, *parse_provider("custom"));
    EXPECT_LT(*parse_provider("custom:a"), *parse_provider("custom:b"));
    EXPECT_EQ(*parse_provider("openai"), ProviderKind::OpenAi);
    EXPECT_EQ(provider_debug_name(ProviderKind::OpenCodeGo), "OpenCodeGo");
    EXPECT_EQ(provider_debug_name(*parse_provider("custom:lab")), "Custom(\"custom:lab\")");
}

TEST(DefaultContextWindow, FirstMatchingRowDecides) {
    struct Case {
        ProviderKind kind;
        const char* model;
        std::uint32_t window;
    };
    const Case cases[] = {
        {ProviderKind::Anthropic, "~Claude-Sonnet", 200000},
        {ProviderKind::OpenAi, "GPT-4.1-mini", 1000000},
        {ProviderKind::OpenAi, "gpt-5-codex", 272000},
        {ProviderKind::OpenCodeGo, "minimax-m2", 196000},
        {ProviderKind::Local, "llama3", 32768},
        {ProviderKind::OpenAi, "llama3", 128000},
        {ProviderKind::Local, "qwen3-coder", 256000},
        {ProviderKind::OpenRouter, "google/gemini-2.5-pro", 1000000},
        {ProviderKind::OpenRouter, "z-ai/glm-4.6", 200000},
        {ProviderKind::OpenCodeGo, "kimi-k2", 256000},
        {ProviderKind::Mistral, "x-ai/grok-code-fast", 256000},
        {ProviderKind::Mistral, "", 128000},
        {ProviderKind::Local, "~~~", 32768},
    };
    for (const auto& c : cases) EXPECT_EQ(default_context_window(c.kind, c.model), c.window) << c.model;
}

}  // namespace
}  // namespace brelin::llm
