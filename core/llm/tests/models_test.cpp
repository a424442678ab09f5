#include "core/llm/models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::llm {
namespace {

using testing::FakeProvider;
using testing::Reply;
using testing::run_awaitable;

ModelConnection connection_to(const FakeProvider& server, ProviderKind kind, std::optional<std::string> key) {
    ModelConnection c;
    c.provider = kind;
    c.base_url = server.base_url();
    c.api_key = std::move(key);
    c.client = *http::Client::open({.user_agent = "MoxAlt/0.9.3"});
    return c;
}

using Models = std::expected<std::vector<ModelInfo>, std::string>;

TEST(ListProviderModels, AnthropicKeepsTheProvidersOrder) {
    FakeProvider server;
    server.on("GET", "/v1/models?limit=100", Reply::json(200, R"({"data":[
        {"type":"model","id":"claude-sonnet-4-6","display_name":"Claude Sonnet 4.6","created_at":"2026-02-17T00:00:00Z"},
        {"type":"model","id":"claude-opus-4-6"},
        {"type":"model","id":7,"display_name":"broken"},
        {"type":"model","id":"claude-haiku-4-5","display_name":null}
    ],"has_more":false,"first_id":"claude-sonnet-4-6","last_id":"claude-haiku-4-5"})"));
    auto models = run_awaitable(list_provider_models(connection_to(server, ProviderKind::Anthropic, "ak-1")));
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(*models, (std::vector<ModelInfo>{{"claude-sonnet-4-6", "Claude Sonnet 4.6"},
                                               {"claude-opus-4-6", "claude-opus-4-6"},
                                               {"claude-haiku-4-5", "claude-haiku-4-5"}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-api-key"), "ak-1");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_EQ(requests[0].header("User-Agent"), "MoxAlt/0.9.3");
}

TEST(ListProviderModels, AnthropicWithoutKeySendsNothing) {
    FakeProvider server;
    auto models =
        run_awaitable(list_provider_models(connection_to(server, ProviderKind::Anthropic, std::nullopt)));
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), "No Anthropic API key.");
    EXPECT_TRUE(server.requests().empty());
}

TEST(ListProviderModels, OpenAiStyleListsAreFilteredAndSortedByBytes) {
    FakeProvider server;
    server.on("GET", "/models?supported_parameters=tools",
              Reply::json(200, R"({"data":[
        {"id":"openai/gpt-5","name":"OpenAI: GPT-5"},
        {"id":"anthropic/claude-sonnet-4.6","name":"Anthropic: Claude Sonnet 4.6"},
        {"id":"Zeta/upper","name":5},
        {"id":"mistral/no-tools","capabilities":{"completion_chat":true,"function_calling":false}},
        {"id":"mistral/no-chat","capabilities":{"completion_chat":false,"function_calling":true}},
        {"id":"mistral/partial","capabilities":{"completion_chat":true}},
        {"id":"mistral/odd","capabilities":{"function_calling":"no"}},
        {"name":"no id"},
        {"id":"anthropic/claude-sonnet-4.6","name":"duplicate keeps its place"}
    ]})")
                  .pieces(11));
    auto models =
        run_awaitable(list_provider_models(connection_to(server, ProviderKind::OpenRouter, "or-key")));
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(*models,
              (std::vector<ModelInfo>{{"Zeta/upper", "Zeta/upper"},
                                      {"anthropic/claude-sonnet-4.6", "Anthropic: Claude Sonnet 4.6"},
                                      {"anthropic/claude-sonnet-4.6", "duplicate keeps its place"},
                                      {"mistral/odd", "mistral/odd"},
                                      {"mistral/partial", "mistral/partial"},
                                      {"openai/gpt-5", "OpenAI: GPT-5"}}));
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer or-key");
}

TEST(ListProviderModels, ReadsBareListsAndObjectsWithoutData) {
    FakeProvider server;
    auto local = connection_to(server, ProviderKind::Local, std::nullopt);
    server.on("GET", "/models", Reply::json(200, R"([{"id":"qwen3-8b"},{"id":"llama3"}])"));
    auto models = run_awaitable(list_provider_models(local));
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(*models, (std::vector<ModelInfo>{{"llama3", "llama3"}, {"qwen3-8b", "qwen3-8b"}}));
    EXPECT_FALSE(server.requests().at(0).has_header("Authorization"));

    server.on("GET", "/models", Reply::json(200, R"({"object":"list"})"));
    models = run_awaitable(list_provider_models(local));
    ASSERT_TRUE(models) << models.error();
    EXPECT_TRUE(models->empty());
}

TEST(ListProviderModels, ReportsStatusAndDecodingFailures) {
    FakeProvider server;
    auto openai = connection_to(server, ProviderKind::OpenAi, "sk-1");
    server.on("GET", "/models",
              Reply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-1"}})"));
    auto models = run_awaitable(list_provider_models(openai));
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), "401 Incorrect API key provided: [hidden]");

    server.on("GET", "/models", Reply::text(200, "text/html", "<html>login</html>"));
    models = run_awaitable(list_provider_models(openai));
    ASSERT_FALSE(models);
    EXPECT_TRUE(models.error().starts_with("error decoding response body: ")) << models.error();
}

TEST(ListProviderModels, ReportsTransportFailures) {
    int port = 0;
    {
        FakeProvider gone;
        port = gone.port();
    }
    ModelConnection c;
    c.provider = ProviderKind::Mistral;
    c.base_url = "http://127.0.0.1:" + std::to_string(port);
    c.client = *http::Client::open({});
    auto models = run_awaitable(list_provider_models(c));
    ASSERT_FALSE(models);
    EXPECT_TRUE(models.error().starts_with("error sending request: ")) << models.error();
}

}  // namespace
}  // namespace brelin::llm
