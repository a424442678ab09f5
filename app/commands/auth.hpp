#pragma once
// Completing and ending sign-ins, shared by the sign-in commands (auth.cpp), the account commands
// (account.cpp) and the set-up step. A sign-in ends one of two ways: with the library on a server its
// session becomes the library's (`finish_sign_in`, kept in "api-token"); with the library on this computer
// it is a session with the maker's web-app service (`store_web_token`, kept in "web-token").
//
// Thread-safe. Every operation may wait on the credential store or the network: call them on the pool for
// blocking work with no lock of AppState held (they take each lock briefly, one at a time).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/account_calls.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;
class ClarifierClient;

// "The library is on this computer: there is nothing to sign in to."
extern const std::string_view kNothingToSignIn;

// The library server's client, or kNothingToSignIn.
std::expected<std::shared_ptr<api::ApiClient>, std::string> require_library_server(AppState& state);

// A sign-in on the library server whose token the client already carries: the token is kept, the user set,
// the connector settings read again, the server's model and clarifier logins and the unconfirmed flag taken,
// the vault set up for the new owner. Answers the status record.
OrderedJson finish_sign_in(AppState& state, std::string_view token, AuthUser user);

// A sign-in on the web-app service: the token is kept in "web-token" and the server's logins and the
// unconfirmed flag replace the earlier ones. The caller sets `AppState::web_user`.
void store_web_token(AppState& state, std::string_view token, std::optional<ModelLogin> model_login,
                     std::shared_ptr<ClarifierClient> clarifier, bool unconfirmed);

// Completes a sign-in as the library's place asks: `finish_sign_in` with a library server, else the web
// user and `store_web_token`. Answers the status record.
OrderedJson complete_sign_in(AppState& state, api::WebSignIn signed_in);

// Ends the library server's session inside the program: "api-token", the user, the cached connector
// settings, the server's logins and the unconfirmed flag. The web session and the vault stay.
void forget_session(AppState& state);

// A password sign-in or registration as the page asks it.
struct PasswordForm {
    std::string email;
    std::string password;  // a secret: serves this one request
    std::string name;
    bool register_account = false;
    std::optional<std::string> language;
    std::optional<std::string> invite;
};

// Sets the client's language, then signs in ("password": no name, no invite) or registers with the form.
// The client takes the new token; the signed-in person is answered.
std::expected<AuthUser, std::string> sign_in_with_password(api::ApiClient& client, const PasswordForm& form);

// The blocking step of the web password sign-in: the form on `web_app_client`'s server, then the model and
// clarifier logins and the unconfirmed flag of the same client. A failure leaves the client's token as it
// was.
std::expected<api::WebSignIn, std::string> web_password_sign_in(AppState& state, const PasswordForm& form);

// The set-up step's part: notes whether a web session and provider keys are stored, and with the library on
// this computer and a web session asks the web-app service (with a client of its own, not kept) who is
// signed in there, with the model login, the clarifier login and the unconfirmed flag. Failures are one
// line on standard error each. Each call to the service ends within `call_limit`: no window shows before.
void set_up_sign_in_state(AppState& state, std::chrono::milliseconds call_limit = api::kStartupCallLimit);

}  // namespace brelin
