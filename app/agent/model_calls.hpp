#pragma once
// The one seam through which a turn asks a model: the providers' streaming clients in the program, a scripted
// model in tests (AppServices::model_calls).
//
// Implementations are thread-safe; a call borrows its arguments until it completes.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"

namespace brelin {

struct AppServices;

class ModelCalls {
  public:
    virtual ~ModelCalls() = default;
    // The shape of llm::stream_model_call: streams the answer into `sink`; the answer or the error text.
    virtual asio::awaitable<std::expected<llm::ModelAnswer, std::string>> stream(
        const llm::ModelConnection& connection, const llm::ModelRequest& request,
        const llm::StreamSink& sink) = 0;
};

// The providers' own streaming clients.
std::shared_ptr<ModelCalls> provider_model_calls();
// The services' model calls, or the providers' own clients when none is set.
ModelCalls& model_calls(const AppServices& services);

}  // namespace brelin
