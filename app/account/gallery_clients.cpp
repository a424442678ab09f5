/*
 * Chooses a server session by preference: the library server's client while it is signed in, else
 * the web-app service's kept client. The null or non-null result of the first step is handed to
 * the second, which makes the choice.
 */
#include "app/account/gallery_clients.hpp"

#include "app/state/state.hpp"

namespace brelin {

std::shared_ptr<api::ApiClient> signed_in_client(const AppState& state) {
    std::shared_ptr<api::ApiClient> client = library_api_client(state);
    if (!client || !client->is_signed_in()) return nullptr;
    return client;
}

std::expected<std::shared_ptr<api::ApiClient>, std::string> web_app_client(
    AppState& state, std::shared_ptr<api::ApiClient> library_client) {
    if (library_client) return library_client;
    return state.services.web_app->get(state.services.credentials.get());
}

std::expected<std::shared_ptr<api::ApiClient>, std::string> moderation_client(AppState& state) {
    auto client = web_app_client(state, signed_in_client(state));
    if (!client) return std::unexpected(std::move(client.error()));
    // Matters for the kept client, which web_app_client hands back without looking at its session.
    if (!(*client)->is_signed_in()) return std::unexpected(std::string(kSignInToModerateText));
    return client;
}

}  // namespace brelin
