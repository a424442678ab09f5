#pragma once
// The kept client of the maker's web-app service (`AppServices::web_app`), made on first use with the web
// session kept in the credential store and then kept for the whole run, and the sign-in state kept beside
// it. Which server a command talks to is app/account/web_app_client.hpp.
//
// Thread-safe. `get` blocks (credential store, network): call it on the pool for blocking work only.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/api/server_records.hpp"
#include "core/config.hpp"
#include "core/locked.hpp"

namespace asio {
class io_context;
}

namespace brelin {

class CredentialStore;

// The answer of a call to the maker's server when no server address is set up (none is built in and the
// library is on this computer).
inline constexpr std::string_view kNoServerText = "This needs a Brelin server, and none is set up.";
// The same for the account commands, which ask `web_app_client`.
inline constexpr std::string_view kNoAccountServerText = "Accounts need a Brelin server, and none is set up.";

// What the sign-in commands share besides the client. Each part has its own lock (or is atomic), held only to
// read or replace it.
struct SignInState {
    // The browser sign-in in progress (at most one), from its start until it ends or is cancelled.
    Locked<std::optional<api::SignInStart>> pending;
    // A web session token is stored: read by the set-up step, set by every web sign-in (nothing removes a
    // web session), so the status record never waits on the credential store.
    std::atomic<bool> web_token_stored{false};
    // The providers whose key the credential store holds (by id): read by the set-up step, kept by the
    // model-login commands, so the status record never waits on the credential store.
    Locked<std::set<std::string, std::less<>>> stored_provider_keys;
};

class WebAppClientSlot {
  public:
    // The sign-in state of the run (kept beside the account client, which every sign-in also sets).
    SignInState sign_in;

    // The kept client, else one connected to the web-app service's address with the web session token
    // stored in `credentials`, which is then kept; the connection's error text when it cannot be made (and
    // nothing is kept, so the next call tries again). Concurrent first calls make one client between them.
    std::expected<std::shared_ptr<api::ApiClient>, std::string> get(CredentialStore* credentials);
    // A client of the web-app service with `token` that is not kept (the set-up step's look at who is
    // signed in there); kNoAccountServerText without an address.
    // `health_limit` as for api::connect_api_server.
    std::expected<std::shared_ptr<api::ApiClient>, std::string> connect_apart(
        std::string token, std::chrono::milliseconds health_limit = std::chrono::milliseconds(0));
    // Whether a client is kept (tests and benchmarks).
    bool holds_client();
    // Puts a client in the slot (tests put a fake server's).
    void set(std::shared_ptr<api::ApiClient> client);
    // The event loop the transfers of clients made by `get` run on (the runtime's); none: core/http's own.
    void set_event_loop(asio::io_context* loop);
    // The web-app service's address; DEFAULT_SERVER_URL unless a test points it at a fake server.
    void set_server_url(std::string url);
    // Whether there is a web-app service to make an account with (its address is not empty).
    bool has_server();

  private:
    std::mutex mutex_;  // held while a client is made, network included
    std::shared_ptr<api::ApiClient> client_;
    asio::io_context* loop_ = nullptr;
    std::string url_{DEFAULT_SERVER_URL};
};

}  // namespace brelin
