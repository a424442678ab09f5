#pragma once
// What the shell asks of a Brelin server's client: whether a session is in force, what the server offers, and
// the session token for the calls that carry it. `ApiClient` (core/api/api_client.hpp) is the real one;
// tests put fakes in its place.
//
// Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/api/public_app.hpp"

namespace brelin {

// What a server announced about itself when the client connected.
struct ServerServices {
    bool ratings = false;
    bool chat = false;
    bool mail = false;
    // The sign-in methods it offers.
    std::vector<std::string> signin_methods;
    // The largest upload it accepts, in bytes.
    std::uint64_t max_upload = 0;
};

class ServerSession {
  public:
    virtual ~ServerSession() = default;
    // True when the client holds a non-empty session token that the server has not refused since.
    virtual bool is_signed_in() const = 0;
    // The services of the server's health answer; a client that knows none offers nothing.
    virtual ServerServices services() const { return {}; }
    // The session token the client holds (empty for none), for calls that carry it. A secret: never logged.
    virtual std::string session_token() const { return {}; }
    // The public information on app `number` of `owner` in the server's gallery, or none when it is not
    // public. Blocks on the server: call it on the pool for blocking work. A session that cannot ask answers
    // an error.
    virtual std::expected<std::optional<api::PublicApp>, std::string> public_app_info(
        const std::string& owner, std::int64_t number) {
        (void)owner;
        (void)number;
        return std::unexpected(std::string("This server does not describe public apps."));
    }
};

}  // namespace brelin
