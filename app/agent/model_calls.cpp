/*
 * Forwards a turn's model request to the client the services carry, or to one shared provider
 * client when they carry none.
 */
#include "app/agent/model_calls.hpp"

#include "app/state/services.hpp"
#include "core/llm/model_call.hpp"

namespace brelin {
namespace {

class ProviderCalls final : public ModelCalls {
  public:
    asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(
        const llm::ModelConnection& connection, const llm::ModelRequest& request,
        const llm::StreamSink& sink) override {
        return llm::stream_model_call(connection, request, sink);
    }
};

}  // namespace

std::shared_ptr<ModelCalls> provider_model_calls() {
    static const std::shared_ptr<ModelCalls> providers = std::make_shared<ProviderCalls>();
    return providers;
}

ModelCalls& model_calls(const AppServices& services) {
    // The pointer from provider_model_calls is a temporary; the reference stays valid because the
    // static there keeps the object alive.
    return services.model_calls ? *services.model_calls : *provider_model_calls();
}

}  // namespace brelin
