/*
 * Makes and keeps one API client behind a single mutex that also guards the address and event loop
 * it is made from. `get` connects with the mutex held, so the other methods wait while a first
 * connection is in progress; connect_apart copies the settings and connects unlocked. A new
 * address or loop leaves a kept client as it is, so both take effect only when set before the
 * first `get`.
 */
#include "app/state/web_app_slot.hpp"

#include "app/secrets/secrets.hpp"

namespace brelin {

std::expected<std::shared_ptr<api::ApiClient>, std::string> WebAppClientSlot::get(
    CredentialStore* credentials) {
    // The lock is held while the client is made, so that concurrent first calls make only one; every later
    // call holds it only for the copy.
    std::lock_guard lock(mutex_);
    // Checked before the address, so a client put in by `set` is returned even when the address is
    // empty.
    if (client_) return client_;
    if (url_.empty()) return std::unexpected(std::string(kNoAccountServerText));
    std::string token = web_session_token(credentials).value_or(std::string());
    auto made = api::connect_api_server(url_, std::move(token), loop_);
    if (!made) return std::unexpected(std::move(made.error()));
    client_ = std::move(*made);
    return client_;
}

std::expected<std::shared_ptr<api::ApiClient>, std::string> WebAppClientSlot::connect_apart(
    std::string token, std::chrono::milliseconds health_limit) {
    std::string url;
    asio::io_context* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        url = url_;
        loop = loop_;
    }
    if (url.empty()) return std::unexpected(std::string(kNoAccountServerText));
    return api::connect_api_server(url, std::move(token), loop, health_limit);
}

bool WebAppClientSlot::holds_client() {
    std::lock_guard lock(mutex_);
    return client_ != nullptr;
}

void WebAppClientSlot::set(std::shared_ptr<api::ApiClient> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

void WebAppClientSlot::set_event_loop(asio::io_context* loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
}

void WebAppClientSlot::set_server_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

bool WebAppClientSlot::has_server() {
    std::lock_guard lock(mutex_);
    return !url_.empty();
}

}  // namespace brelin
