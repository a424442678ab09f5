#pragma once
// The client of the maker's web service (sign-in, account, billing, the model and clarifier logins), made on
// first use for DEFAULT_SERVER_URL with the web session token kept in the credential store, and kept in
// `AppServices::web_app`. The calls themselves are core/api's.
//
// Thread-safe.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"

namespace asio {
class io_context;
}

namespace brelin {

class CredentialStore;

// The answer of a call to the maker's server when no server address is set up (none is built in and the
// library is on this computer).
inline constexpr std::string_view kNoServerText = "This needs a Brelin server, and none is set up.";

class WebAppClientSlot {
  public:
    // The kept client, else one connected to DEFAULT_SERVER_URL with the web session token stored in
    // `credentials`, which is then kept. The error text when it cannot be made. Blocks: it may wait on the
    // credential store and asks the server's health.
    std::expected<std::shared_ptr<api::ApiClient>, std::string> get(CredentialStore* credentials);
    // Replaces the kept client (sign-in and sign-out keep theirs here; tests put a fake server's).
    void set(std::shared_ptr<api::ApiClient> client);
    // The event loop the transfers of clients made by `get` run on (the runtime's); none: core/http's own.
    void set_event_loop(asio::io_context* loop);

  private:
    std::mutex mutex_;
    std::shared_ptr<api::ApiClient> client_;
    asio::io_context* loop_ = nullptr;
};

}  // namespace brelin
