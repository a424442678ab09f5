#pragma once
// Which server session the gallery's commands use. Ratings and the rating bar want the library server's own
// session (`signed_in_client`); opening a public app, reports, blocks and terms take that session when it is
// signed in and else the web-app service's kept client with the stored web session (`web_app_client` handed
// it, `moderation_client`).
//
// Thread-safe. `web_app_client` and `moderation_client` may block (credential store, network): call them on
// the pool for blocking work only.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/account/web_app_client.hpp"
#include "core/api/api_client.hpp"

namespace brelin {

struct AppState;

// "Sign in to report or block."
inline constexpr std::string_view kSignInToModerateText = "Sign in to report or block.";

// The library server's client when there is one and it is signed in; else null.
std::shared_ptr<api::ApiClient> signed_in_client(const AppState& state);

// `library_client` when given; else the web-app service's kept client (made on first use).
std::expected<std::shared_ptr<api::ApiClient>, std::string> web_app_client(
    AppState& state, std::shared_ptr<api::ApiClient> library_client);

// `web_app_client` handed `signed_in_client`, refused with kSignInToModerateText when it is not signed in.
std::expected<std::shared_ptr<api::ApiClient>, std::string> moderation_client(AppState& state);

}  // namespace brelin
