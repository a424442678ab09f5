#pragma once
// Listing the models a provider offers. Nothing is cached: every call asks the provider again.

#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/provider.hpp"

namespace brelin::llm {

// Anthropic: GET "/v1/models?limit=100" in the provider's order. Others: GET "/models" (OpenRouter with
// "?supported_parameters=tools"), entries without chat or tool support left out, sorted by id.
asio::awaitable<std::expected<std::vector<ModelInfo>, std::string>> list_provider_models(
    const ModelConnection& connection);

// The two body readers, for a body already parsed.
std::vector<ModelInfo> anthropic_models_from(const nlohmann::json& body);
std::vector<ModelInfo> openai_models_from(const nlohmann::json& body);

}  // namespace brelin::llm
