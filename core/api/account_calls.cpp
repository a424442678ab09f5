/*
 * Talks to the server's account endpoints: the functions build a Call, send it through the
 * ApiClient and turn the answer or the failure into a typed result or a readable text. The
 * ApiClient holds the shared state: the session token, the language and the `unconfirmed` flag.
 * post_auth and a finished poll_sign_in store the token that later calls rely on; sign_out and
 * delete_account clear it. Where an expected holds an optional, an empty one is an ordinary
 * outcome, such as being signed out or a server without the endpoint.
 */
#include "core/api/account_calls.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/clarifier/client.hpp"

namespace brelin::api {
namespace {

// `bearer` is false for calls that work without a session, such as signing in, and true for those
// on the signed-in account.
Call post(std::string path, const OrderedJson& body, bool bearer) {
    Call call;
    call.method = "POST";
    call.path = std::move(path);
    call.json_body = to_json_text(body);
    call.bearer = bearer;
    return call;
}

// Success answers carry records; anything larger than a record is not read.
Call for_record(Call call) {
    call.max_body = kMaxRecordBytes + 1;
    return call;
}

// A failure without a status matches nothing, so callers treat it as an error and not as a missing
// endpoint.
bool is_status(const Failure& failure, std::initializer_list<int> statuses) {
    if (!failure.status) return false;
    for (int s : statuses)
        if (*failure.status == s) return true;
    return false;
}

std::string base64(std::string_view bytes) {
    // The length from libsodium counts a terminating NUL: 3 bytes need 4 characters, so the buffer
    // gets 5.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

const std::string_view kNoPasswordResetText =
    "This server cannot reset passwords. Ask its administrator to set a new one.";

// `action` becomes the last part of the path. An empty language and a blank invite are left out,
// while the name is sent even when empty. On success the token goes into the client and the caller
// gets just the user.
std::expected<AuthUser, std::string> post_auth(ApiClient& client, std::string_view action,
                                               std::string_view email, std::string_view password,
                                               std::string_view name, std::string_view invite) {
    OrderedJson body = OrderedJson::object();
    body["email"] = email;
    body["password"] = password;
    body["name"] = name;
    if (std::string language = client.language(); !language.empty()) body["language"] = std::move(language);
    if (std::string_view code = trim_white(invite); !code.empty()) body["invite"] = code;
    auto answer = client.send(for_record(post("/v1/auth/" + std::string(action), body, false)));
    if (!answer) return std::unexpected(client.answer_error_text(answer.error()));
    auto session = read_answer(*answer, session_from_json);
    if (!session) return std::unexpected(std::move(session.error()));
    client.set_session_token(std::move(session->token));
    return std::move(session->user);
}

// Stores no session token; poll_sign_in does that once the sign-in is complete.
std::expected<SignInStart, std::string> start_sign_in(ApiClient& client, std::string_view provider,
                                                      std::string_view invite) {
    OrderedJson body = OrderedJson::object();
    body["provider"] = provider;
    if (std::string_view code = trim_white(invite); !code.empty()) body["invite"] = code;
    auto answer = client.send(for_record(post("/v1/auth/start", body, false)));
    if (!answer) return std::unexpected(client.answer_error_text(answer.error()));
    return read_answer(*answer, sign_in_start_from_json);
}

// Empty means signed out: either there is no token, and nothing is sent, or the server answered
// 401. Other failures are errors, so that a lost connection does not pass for a sign-out.
std::expected<std::optional<AuthUser>, std::string> get_auth_me(ApiClient& client,
                                                                std::chrono::milliseconds time_limit) {
    if (client.session_token().empty()) return std::nullopt;
    Call call = for_record(bearer_get("/v1/auth/me"));
    call.time_limit = time_limit;
    auto answer = client.send(call);
    if (!answer) {
        if (answer.error().status == 401) {
            client.note_unauthorized(answer.error());
            return std::nullopt;
        }
        return std::unexpected(client.api_error_message(answer.error()));
    }
    auto user = read_answer(*answer, auth_user_from_json);
    if (!user) return std::unexpected(std::move(user.error()));
    return std::optional<AuthUser>(std::move(*user));
}

std::expected<std::optional<ModelLogin>, std::string> get_model_login(ApiClient& client,
                                                                      std::chrono::milliseconds time_limit) {
    // Cleared before the first return, so that a flag from an earlier call cannot outlive it.
    client.unconfirmed.store(false);
    if (client.session_token().empty()) return std::nullopt;
    Call call = for_record(bearer_get("/v1/model-login"));
    call.time_limit = time_limit;
    auto answer = client.send(call);
    if (!answer) {
        if (is_status(answer.error(), {404})) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    // A success other than 200 brings no login. The mere presence of the header sets the flag; its
    // value is not looked at.
    if (answer->status != 200) {
        client.unconfirmed.store(answer->header("x-brelin-unconfirmed").has_value());
        return std::nullopt;
    }
    auto login = read_answer(*answer, model_login_from_json);
    if (!login) return std::unexpected(std::move(login.error()));
    return std::optional<ModelLogin>(std::move(*login));
}

// For callers that go on without a model login. The reason for a failure goes to the log, and the
// empty result looks the same as when the server has no login to give.
std::optional<ModelLogin> model_login_or_log(ApiClient& client, std::chrono::milliseconds time_limit) {
    auto login = get_model_login(client, time_limit);
    if (login) return std::move(*login);
    log_background("could not get the model login: " + login.error());
    return std::nullopt;
}

// There is no error result: null covers being signed out, a 404, a success other than 200, a
// failed call and an unreadable answer. The last two are logged, the others pass silently.
std::shared_ptr<ClarifierClient> get_clarifier_login(ApiClient& client,
                                                     std::chrono::milliseconds time_limit) {
    if (client.session_token().empty()) return nullptr;
    Call call = for_record(bearer_get("/v1/clarifier-login"));
    call.time_limit = time_limit;
    auto answer = client.send(call);
    if (!answer) {
        if (is_status(answer.error(), {404})) return nullptr;
        log_background("could not get the prompt clarifier: " + client.mark_unauthorized(answer.error()));
        return nullptr;
    }
    if (answer->status != 200) return nullptr;
    auto login = read_answer(*answer, clarifier_login_from_json);
    if (!login) {
        log_background("could not get the prompt clarifier: " + login.error());
        return nullptr;
    }
    return std::make_shared<ClarifierClient>(login->endpoint, login->api_key, login->model);
}

// Unlike get_model_login, this does not look at the token first, so the call is sent even without
// one.
std::expected<std::optional<TermsState>, std::string> get_terms_state(ApiClient& client) {
    auto answer = client.send(for_record(bearer_get("/v1/account/terms")));
    if (!answer) {
        if (is_status(answer.error(), {404})) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    auto terms = read_answer(*answer, terms_state_from_json);
    if (!terms) return std::unexpected(std::move(terms.error()));
    return std::optional<TermsState>(std::move(*terms));
}

// The answer is handed on as JSON without being read into a record type. Both 404 and 405 count as
// a server without billing.
std::expected<std::optional<Json>, std::string> get_billing(ApiClient& client) {
    if (client.session_token().empty()) return std::nullopt;
    auto answer = client.send(for_record(bearer_get("/v1/billing")));
    if (!answer) {
        if (is_status(answer.error(), {404, 405})) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    auto value = answer_json(*answer);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<Json>(std::move(*value));
}

// A sign-in that is pending or has failed is a normal value here; the error side means that the
// poll itself could not be made or read. A finished one also fetches both logins, and failing to
// get them does not undo the sign-in.
std::expected<PollOutcome, std::string> poll_sign_in(ApiClient& client, std::string_view login_id,
                                                     std::string_view poll_key) {
    OrderedJson body = OrderedJson::object();
    body["login_id"] = login_id;
    body["poll_key"] = poll_key;
    auto answer = client.send(for_record(post("/v1/auth/poll", body, false)));
    if (!answer) return std::unexpected(client.api_error_message(answer.error()));
    auto poll = read_answer(*answer, sign_in_poll_from_json);
    if (!poll) return std::unexpected(std::move(poll.error()));
    if (auto* pending = std::get_if<SignInPending>(&*poll)) return PollOutcome(*pending);
    if (auto* failed = std::get_if<SignInFailed>(&*poll)) return PollOutcome(std::move(*failed));
    Session& session = std::get<Session>(*poll);
    // Must come before the two login calls, which return empty when there is no token. It is
    // passed without a move because the result still needs it.
    client.set_session_token(session.token);
    WebSignIn signed_in;
    signed_in.token = std::move(session.token);
    signed_in.user = std::move(session.user);
    signed_in.model_login = model_login_or_log(client);
    signed_in.clarifier = get_clarifier_login(client);
    // Read after model_login_or_log, whose call to get_model_login resets the flag and may set it.
    signed_in.unconfirmed = client.unconfirmed.load();
    return PollOutcome(std::move(signed_in));
}

// An empty result lets the code through: the server accepted it, or answered 404, which is taken
// as having no such check. A text is the server's refusal (422). The error side means that the
// check did not succeed, which says nothing about the code.
std::expected<std::optional<std::string>, std::string> check_invite(ApiClient& client,
                                                                    std::string_view code) {
    OrderedJson body = OrderedJson::object();
    body["invite"] = trim_white(code);
    auto answer = client.send(post("/v1/auth/invite", body, false));
    if (answer) return std::nullopt;
    const Failure& failure = answer.error();
    if (is_status(failure, {404})) return std::nullopt;
    if (is_status(failure, {422})) return std::optional<std::string>(client.answer_error_text(failure));
    return std::unexpected(client.answer_error_text(failure));
}

std::expected<void, std::string> forgot_password(ApiClient& client, std::string_view email,
                                                 std::optional<std::string> language) {
    // The body takes its language from the client, so the choice has to be stored there first; no
    // choice is stored as an empty string.
    client.set_client_language(language.value_or(std::string()));
    OrderedJson body = OrderedJson::object();
    body["email"] = email;
    body["language"] = client.language();
    auto answer = client.send(post("/v1/auth/forgot", body, false));
    if (answer) return {};
    if (is_status(answer.error(), {404})) return std::unexpected(std::string(kNoPasswordResetText));
    return std::unexpected(client.answer_error_text(answer.error()));
}

std::expected<void, std::string> resend_confirmation(ApiClient& client, std::optional<std::string> language) {
    client.set_client_language(language.value_or(std::string()));
    OrderedJson body = OrderedJson::object();
    body["language"] = client.language();
    // The body names no email, unlike in forgot_password, so the bearer token has to tell whose
    // confirmation is meant.
    auto answer = client.send(post("/v1/auth/resend-confirmation", body, true));
    if (answer) return {};
    if (is_status(answer.error(), {401, 403}))
        return std::unexpected(client.mark_unauthorized(answer.error()));
    return std::unexpected(client.answer_error_text(answer.error()));
}

// The logout call has to come first, because it carries the token that is cleared after it. Its
// outcome is ignored, so the client is signed out even without a connection.
void sign_out(ApiClient& client) {
    if (!client.session_token().empty()) {
        Call logout;
        logout.method = "POST";
        logout.path = "/v1/auth/logout";
        logout.bearer = true;
        logout.max_body = 0;
        (void)client.send(logout);
    }
    client.set_session_token(std::string());
}

std::expected<std::optional<std::string>, std::string> get_avatar(ApiClient& client) {
    if (client.session_token().empty()) return std::nullopt;
    Call call = bearer_get("/v1/account/avatar");
    // One byte more than the bound tells a picture that is too large from one that fits exactly.
    call.max_body = kMaxAvatarBytes + 1;
    auto answer = client.send(call);
    if (!answer) {
        if (is_status(answer.error(), {404, 405})) return std::nullopt;
        return std::unexpected(client.session_answer_error_text(answer.error()));
    }
    // 204 has no content, and a cut body would give a broken picture, so both count as no picture.
    if (answer->status == 204 || answer->cut) return std::nullopt;
    std::string_view type = answer->header("content-type").value_or("text/plain");
    // Drops parameters, so "image/png; a=b" becomes "image/png". A missing header counts as
    // text/plain and is turned away by the next check.
    type = type.substr(0, type.find(';'));
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp") return std::nullopt;
    return std::optional<std::string>("data:" + std::string(type) + ";base64," + base64(answer->body));
}

const std::string_view kNoPicturesText = "This server does not keep pictures yet.";

std::expected<void, std::string> put_avatar(ApiClient& client, std::string_view media_type,
                                            std::string_view bytes) {
    Call call;
    call.method = "PUT";
    call.path = "/v1/account/avatar";
    call.raw_body = std::string(bytes);
    call.content_type = std::string(media_type);
    call.bearer = true;
    auto answer = client.send(call);
    if (answer) return {};
    const Failure& failure = answer.error();
    if (is_status(failure, {404, 405})) return std::unexpected(std::string(kNoPicturesText));
    // For a 400 the server's own reason is preferred: the error text found in the JSON, else
    // failure.text as it stands.
    if (is_status(failure, {400})) {
        auto value = parse_json(failure.text);
        if (value) {
            if (auto text = json_error_text(std::move(*value))) return std::unexpected(std::move(*text));
        }
        return std::unexpected(failure.text);
    }
    return std::unexpected(client.call_error(failure));
}

std::expected<void, std::string> delete_avatar(ApiClient& client) {
    // bearer_get is used for the path and the bearer token; the method is then replaced. A 404 is
    // an error here, unlike in get_avatar.
    Call call = bearer_get("/v1/account/avatar");
    call.method = "DELETE";
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.call_error(answer.error()));
    return {};
}

std::expected<std::optional<OrderedJson>, std::string> get_usage(ApiClient& client) {
    auto answer = client.send(for_record(bearer_get("/v1/account/usage")));
    if (!answer) {
        if (is_status(answer.error(), {404, 405})) return std::nullopt;
        return std::unexpected(client.call_error(answer.error()));
    }
    // Checked before parsing, because cut JSON would otherwise end in a misleading parse error.
    if (answer->cut)
        return std::unexpected(std::string("The server's answer is too large; it was not read."));
    auto value = parse_json_ordered(answer->body);
    if (!value) return std::unexpected("Failed to read JSON: " + value.error());
    return std::optional<OrderedJson>(std::move(*value));
}

std::expected<void, std::string> delete_account(ApiClient& client, std::string_view email) {
    OrderedJson body = OrderedJson::object();
    body["email"] = email;
    Call call = post("/v1/account", body, true);
    call.method = "DELETE";
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.session_answer_error_text(answer.error()));
    // Cleared only once the server has reported success; a failure returns above, before the token
    // is dropped here.
    client.set_session_token(std::string());
    return {};
}

}  // namespace brelin::api
