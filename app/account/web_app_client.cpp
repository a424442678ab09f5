/*
 * Picks the client for account calls. A library server's client wins whenever there is one, and
 * one of the wrong type is an error, not a reason to turn to the web-app service.
 */
#include "app/account/web_app_client.hpp"

#include "app/state/state.hpp"
#include "core/config.hpp"

namespace brelin {

std::shared_ptr<api::ApiClient> library_api_client(const AppState& state) {
    return std::dynamic_pointer_cast<api::ApiClient>(state.api);
}

std::expected<std::shared_ptr<api::ApiClient>, std::string> web_app_client(AppState& state) {
    if (state.api) {
        if (auto client = library_api_client(state)) return client;
        return std::unexpected(std::string("The library server's client cannot make this call."));
    }
    return state.services.web_app->get(state.services.credentials.get());
}

}  // namespace brelin
