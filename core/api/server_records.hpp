#pragma once
// What a Brelin server answers outside the library operations: the error of a refused operation and its
// answer envelope, the server's description of itself, the sign-in records, the logins it hands out and
// the terms of use. The program only reads them, by the rules of record_reader.hpp.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "store/role.hpp"

namespace brelin {

// The person signed in to a server. A missing role reads as administrator (it gates only what the page
// offers; the server enforces its own rules); a role the program does not know reads as guest.
struct AuthUser {
    std::string id;
    std::string email;
    std::string name;
    Role role = Role::Administrator;

    bool operator==(const AuthUser&) const = default;
};

// The model provider a server hands out to a signed-in person. Absent texts mean the provider's own default.
struct ModelLogin {
    std::string provider;  // a provider id, read with parse_provider
    std::string name;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;  // a secret
    std::optional<std::string> model;
    std::uint64_t context_window = 0;  // 0 when not known

    bool operator==(const ModelLogin&) const = default;
};

// The prompt clarifier a server hands out.
struct ClarifierLogin {
    std::string endpoint;
    std::string api_key;  // a secret
    std::string model;

    bool operator==(const ClarifierLogin&) const = default;
};

namespace api {

// The server's account of a refused operation.
struct WireError {
    std::string kind;  // a short code such as "no_rows"
    std::string message;

    bool operator==(const WireError&) const = default;
};

// The envelope of a library operation's answer: {"ok": value} or {"error": WireError}.
using RpcAnswer = std::variant<Json, WireError>;

struct Release {
    std::string latest;
    std::string minimum;  // empty: none
    std::string url;
    std::string notes;

    bool operator==(const Release&) const = default;
};

struct Releases {
    std::optional<Release> desktop;
    std::optional<Release> ios;
    std::optional<Release> android;

    bool operator==(const Releases&) const = default;
};

// The answer of GET "/v1/health".
struct Health {
    std::string name;
    std::string version;
    std::uint32_t protocol = 0;
    std::vector<std::string> auth;
    bool ratings = true;
    bool chat = true;
    bool mail = false;
    std::uint64_t max_upload = 3145728;
    std::optional<Release> release;
    Releases releases;
    bool public_pages = false;
    std::optional<std::string> gun_relay;
    std::optional<std::string> gun_arbiter;
};

struct SignInStart {
    std::string login_id;
    std::string poll_key;  // a secret
    std::string url;
    std::string code;
};

// The answer of a password sign-in or registration.
struct Session {
    std::string token;  // a secret
    AuthUser user;
};

// The answer of each poll of a sign-in through a provider.
struct SignInPending {};
struct SignInFailed {
    std::string message;
};
using SignInPoll = std::variant<SignInPending, Session, SignInFailed>;

struct TermsState {
    std::string current;
    std::optional<std::string> accepted;
    bool agreed = false;
};

std::expected<WireError, std::string> wire_error_from_json(const Json& value);
std::expected<RpcAnswer, std::string> rpc_answer_from_json(const Json& value);
std::expected<Release, std::string> release_from_json(const Json& value);
std::expected<Releases, std::string> releases_from_json(const Json& value);
std::expected<Health, std::string> health_from_json(const Json& value);
std::expected<SignInStart, std::string> sign_in_start_from_json(const Json& value);
std::expected<SignInPoll, std::string> sign_in_poll_from_json(const Json& value);
std::expected<Session, std::string> session_from_json(const Json& value);
std::expected<AuthUser, std::string> auth_user_from_json(const Json& value);
std::expected<ModelLogin, std::string> model_login_from_json(const Json& value);
std::expected<ClarifierLogin, std::string> clarifier_login_from_json(const Json& value);
std::expected<TermsState, std::string> terms_state_from_json(const Json& value);

}  // namespace api
}  // namespace brelin
