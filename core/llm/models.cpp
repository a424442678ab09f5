#include "core/llm/models.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/llm/transport.hpp"

namespace brelin::llm {
namespace {

constexpr std::size_t kMaxModelListBytes = 64 * 1024 * 1024;

std::string text_or(const nlohmann::json& object, std::string_view key, const std::string& fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::vector<ModelInfo> anthropic_models_from(const nlohmann::json& body) {
    std::vector<ModelInfo> models;
    if (!body.is_object()) return models;
    auto data = body.find("data");
    if (data == body.end() || !data->is_array()) return models;
    for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        std::string id_text = id->get<std::string>();
        std::string name = text_or(entry, "display_name", id_text);
        models.push_back({std::move(id_text), std::move(name)});
    }
    return models;
}

std::vector<ModelInfo> openai_models_from(const nlohmann::json& body) {
    std::vector<ModelInfo> models;
    const nlohmann::json* list = nullptr;
    if (body.is_array()) {
        list = &body;
    } else if (body.is_object()) {
        auto data = body.find("data");
        if (data != body.end() && data->is_array()) list = &*data;
    }
    if (list == nullptr) return models;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        if (auto caps = entry.find("capabilities"); caps != entry.end() && caps->is_object()) {
            const auto is_false = [&](std::string_view key) {
                auto it = caps->find(key);
                return it != caps->end() && it->is_boolean() && !it->get<bool>();
            };
            if (is_false("completion_chat") || is_false("function_calling")) continue;
        }
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        std::string id_text = id->get<std::string>();
        std::string name = text_or(entry, "name", id_text);
        models.push_back({std::move(id_text), std::move(name)});
    }
    std::stable_sort(models.begin(), models.end(),
                     [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
    return models;
}

namespace {

asio::awaitable<std::expected<std::vector<ModelInfo>, std::string>> list_models_owned(
    std::unique_ptr<const ModelConnection> owned) {
    const ModelConnection& connection = *owned;
    const bool anthropic = connection.provider == ProviderKind::Anthropic;
    http::Request request;
    if (anthropic) {
        if (!connection.api_key) co_return std::unexpected(std::string("No Anthropic API key."));
        request.url = connection.base_url + "/v1/models?limit=100";
        request.add_header("x-api-key", *connection.api_key);
        request.add_header("anthropic-version", "2023-06-01");
    } else {
        request.url = connection.base_url + "/models";
        if (connection.provider == ProviderKind::OpenRouter) request.url += "?supported_parameters=tools";
        add_auth_headers(request, connection, true);
    }
    if (!connection.client) co_return std::unexpected(std::string("error sending request: no HTTP client"));
    const std::string key = connection.api_key.value_or("");

    auto response = co_await connection.client->send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto checked = co_await check_model_response(std::move(*response), key);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto body = co_await checked->read_all(kMaxModelListBytes);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto parsed = parse_json(*body);
    if (!parsed) co_return std::unexpected("error decoding response body: " + parsed.error());
    co_return anthropic ? anthropic_models_from(*parsed) : openai_models_from(*parsed);
}

}  // namespace

// The connection is copied before the coroutine starts, so the caller's may go at once.
asio::awaitable<std::expected<std::vector<ModelInfo>, std::string>> list_provider_models(
    const ModelConnection& connection) {
    return list_models_owned(std::make_unique<const ModelConnection>(connection));
}

}  // namespace brelin::llm
