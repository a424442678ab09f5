/*
 * Keeps one shared API client behind a mutex and makes it on the first `get`. A failed attempt
 * stores nothing, so the next call tries again.
 */
#include "app/web_app_client.hpp"

#include "app/secrets.hpp"
#include "core/config.hpp"

namespace brelin {

std::expected<std::shared_ptr<api::ApiClient>, std::string> WebAppClientSlot::get(
    CredentialStore* credentials) {
    asio::io_context* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (client_) return client_;
        loop = loop_;
    }
    if (std::string_view(DEFAULT_SERVER_URL).empty()) return std::unexpected(std::string(kNoServerText));
    // Read and connected outside the lock: the credential store may wait on D-Bus, the server on the network.
    std::string token = web_session_token(credentials).value_or(std::string());
    auto made = api::connect_api_server(DEFAULT_SERVER_URL, std::move(token), loop);
    if (!made) return std::unexpected(std::move(made.error()));
    std::lock_guard lock(mutex_);
    // Another thread may have filled the slot while the lock was released; its client stays and
    // this one is dropped.
    if (!client_) client_ = std::move(*made);
    return client_;
}

void WebAppClientSlot::set(std::shared_ptr<api::ApiClient> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

void WebAppClientSlot::set_event_loop(asio::io_context* loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
}

}  // namespace brelin
