#pragma once
// `web_app_client`: the one place that chooses which server the sign-in, account, publishing and sharing
// commands talk to. With the library on a server it is that server's client (`AppState::api`); with the
// library on this computer it is the client of the maker's web-app service, made on first use with the web
// session kept in the credential store and then kept for the whole run (`AppServices::web_app`). A later
// sign-in sets its token on that same client. The calls themselves are core/api's.
//
// Thread-safe. `get` and `web_app_client` block (credential store, network): call them on the pool for
// blocking work only.

#include <expected>
#include <memory>
#include <string>

#include "app/state/web_app_slot.hpp"
#include "core/api/api_client.hpp"

namespace brelin {

struct AppState;

// The library server's client when the library is on a server and that client speaks the API; else null.
std::shared_ptr<api::ApiClient> library_api_client(const AppState& state);

// The library server's client when there is one (the kept client is neither asked nor filled), else the
// web-app service's kept client. Blocks.
std::expected<std::shared_ptr<api::ApiClient>, std::string> web_app_client(AppState& state);

}  // namespace brelin
