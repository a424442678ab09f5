#pragma once
// The server calls behind signing in and out, the account, billing, the model and clarifier logins the
// server hands out, and the terms of use. Each blocks on its client (core/api/api_client.hpp) and fails with
// the text of its error rule; none retries. Thread-safe as the client is.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/api/api_client.hpp"
#include "core/api/server_records.hpp"
#include "core/json.hpp"

namespace brelin {
class ClarifierClient;
}

namespace brelin::api {

// "This server cannot reset passwords. Ask its administrator to set a new one."
extern const std::string_view kNoPasswordResetText;
// The most of an avatar picture that is read; a larger one gives none.
inline constexpr std::size_t kMaxAvatarBytes = 524288;

// POST "/v1/auth/<action>" ("password" to sign in, "register" for a new account) with the e-mail address,
// password, name, the client's language and the trimmed invite (each of the last two only when not empty).
// The answered token becomes the client's; the signed-in person is handed back.
std::expected<AuthUser, std::string> post_auth(ApiClient& client, std::string_view action,
                                               std::string_view email, std::string_view password,
                                               std::string_view name, std::string_view invite);

// POST "/v1/auth/start": begins a sign-in through `provider`; the invite is sent trimmed when not empty.
std::expected<SignInStart, std::string> start_sign_in(ApiClient& client, std::string_view provider,
                                                      std::string_view invite);

// How long each call the start-up makes to a server before the first window may take (the health check, who
// is signed in, the model and clarifier logins): no window shows before they end, so a server that accepts
// and never answers must not hold the start for minutes.
inline constexpr std::chrono::milliseconds kStartupCallLimit{10'000};

// Who is signed in; none without a token, or when the server refuses the token (the session then expires).
// `time_limit` bounds the call as a whole (0: only the client's own limits).
std::expected<std::optional<AuthUser>, std::string> get_auth_me(
    ApiClient& client, std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

// The model login; none without a token, for 404, and for a success other than 200 (which sets
// `unconfirmed` when the answer has "x-brelin-unconfirmed"). Clears `unconfirmed` first. `time_limit` as
// for get_auth_me.
std::expected<std::optional<ModelLogin>, std::string> get_model_login(
    ApiClient& client, std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));
// get_model_login with a failure written to standard error ("moxalt: could not get the model login: …").
std::optional<ModelLogin> model_login_or_log(
    ApiClient& client, std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

// The server's prompt clarifier as a new client, or none; a failure is written to standard error
// ("moxalt: could not get the prompt clarifier: …"). `time_limit` as for get_auth_me.
std::shared_ptr<ClarifierClient> get_clarifier_login(
    ApiClient& client, std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

// The terms-of-use state (asked also without a session); none for 404.
std::expected<std::optional<TermsState>, std::string> get_terms_state(ApiClient& client);

// The billing record as the server's JSON; none without a token and for 404 or 405.
std::expected<std::optional<Json>, std::string> get_billing(ApiClient& client);

// What one poll of a sign-in through a provider hands back.
struct WebSignIn {
    std::string token;  // a secret
    AuthUser user;
    std::optional<ModelLogin> model_login;
    std::shared_ptr<ClarifierClient> clarifier;
    bool unconfirmed = false;
};
using PollOutcome = std::variant<SignInPending, SignInFailed, WebSignIn>;

// POST "/v1/auth/poll". On "ok" the token becomes the client's, and the model login and clarifier are
// fetched with it.
std::expected<PollOutcome, std::string> poll_sign_in(ApiClient& client, std::string_view login_id,
                                                     std::string_view poll_key);

// POST "/v1/auth/invite" with the trimmed code: none when the code is accepted (or the server checks no
// codes); for a refused code, the server's reason (possibly empty).
std::expected<std::optional<std::string>, std::string> check_invite(ApiClient& client, std::string_view code);

// Sets the client's language, then asks the server to mail a password reset.
std::expected<void, std::string> forgot_password(ApiClient& client, std::string_view email,
                                                 std::optional<std::string> language);

// Sets the client's language, then asks the server to send the confirmation mail again.
std::expected<void, std::string> resend_confirmation(ApiClient& client, std::optional<std::string> language);

// Tells the server (when there is a token; its answer is ignored) and clears the client's token. Never fails.
void sign_out(ApiClient& client);

// The person's picture as a "data:image/…;base64," URL; none without a token, for 204, 404 and 405, for a
// type other than PNG, JPEG or WebP, and for a picture larger than kMaxAvatarBytes.
std::expected<std::optional<std::string>, std::string> get_avatar(ApiClient& client);

// "This server does not keep pictures yet."
extern const std::string_view kNoPicturesText;

// PUT "/v1/account/avatar" with the picture's bytes and its media type as "Content-Type". 404 and 405 give
// kNoPicturesText; 400 the answer's "error" text (else its whole text); the rest `call_error`'s text.
std::expected<void, std::string> put_avatar(ApiClient& client, std::string_view media_type,
                                            std::string_view bytes);
// DELETE "/v1/account/avatar": the account goes back to its letters. Failures give `call_error`'s text.
std::expected<void, std::string> delete_avatar(ApiClient& client);

// GET "/v1/account/usage": the server's JSON as it is; none for 404 and 405. Failures give `call_error`'s
// text; a body that is not JSON "Failed to read JSON: " and the reader's text. Members keep their order.
std::expected<std::optional<OrderedJson>, std::string> get_usage(ApiClient& client);

// DELETE "/v1/account"; success signs the client out, a failure keeps its token.
std::expected<void, std::string> delete_account(ApiClient& client, std::string_view email);

}  // namespace brelin::api
