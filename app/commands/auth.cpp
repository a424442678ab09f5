// Signing in and out: the browser sign-in (begin, poll, cancel), the password sign-in and registration on
// the library server and on the web-app service, the invite check, the sign-in providers, the password
// reset and sign-out; and the steps that complete or end a session. Every command checks only the session
// token, since all of them must work while nobody is signed in and while the vault is locked. The tasks run
// on the pool for blocking work, so their server calls block there.
#include "app/commands/auth.hpp"

#include <nlohmann/json.hpp>

#include "app/account/model_resolution.hpp"
#include "app/account/web_app_client.hpp"
#include "app/agent/pending_turns.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/status.hpp"
#include "app/connectors/registry.hpp"
#include "app/desktop/external_url.hpp"
#include "app/secrets/secrets.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "core/clarifier/client.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotAWebPage = "The server sent an address that is not a web page.";
constexpr std::string_view kNoSignIn = "No sign-in is in progress.";

// --- the browser sign-in ---

CommandResult auth_begin(AppServices& services, const CommandCall& call) {
    // All arguments are read and checked before the web service is contacted, so a bad one ends
    // the command with nothing opened and nothing pending.
    auto args = TRY(read_token_checked(call, call.text("provider"), call.optional_text("invite")));
    auto& [provider, invite] = args;
    AppState& state = call.app();
    auto client = TRY(web_app_client(state));
    auto start = TRY(api::start_sign_in(*client, provider, invite.value_or(std::string())));
    // The address comes from the server: only a web page is opened, and only through the scheme check.
    if (!start.url.starts_with("https://") && !start.url.starts_with("http://"))
        return std::unexpected(std::string(kNotAWebPage));
    // Comes before the sign-in is stored: if the browser cannot be opened, the command fails here
    // and whatever was pending before stays as it was.
    TRY(open_external_url(services, start.url));
    OrderedJson answer = OrderedJson::object();
    // Copied out first, since `start` is moved into the shared state on the next line.
    answer["code"] = start.code;
    // There is one slot, so a second auth_begin replaces the first sign-in, and auth_poll then
    // asks about the new one alone.
    state.services.web_app->sign_in.pending.set(std::move(start));
    return answer;
}

// Asks the server once and does not wait for the person. Null means the sign-in is still open and
// the caller may poll again; an ended one gives either an error or the status record.
CommandResult auth_poll(const CommandCall& call) {
    TRY(read_token_checked(call));
    AppState& state = call.app();
    // Works on a local copy, because auth_cancel or another auth_begin may change the shared value
    // while the server is being asked.
    std::optional<api::SignInStart> pending = state.services.web_app->sign_in.pending.get();
    if (!pending) return std::unexpected(std::string(kNoSignIn));
    auto client = TRY(web_app_client(state));
    // When the call itself fails, the command returns here with the sign-in still pending, so a
    // later poll can ask again.
    auto outcome = TRY(api::poll_sign_in(*client, pending->login_id, pending->poll_key));
    if (std::holds_alternative<api::SignInPending>(outcome)) return OrderedJson(nullptr);
    // The sign-in has ended; one begun since then stays pending.
    state.services.web_app->sign_in.pending.with([&](std::optional<api::SignInStart>& current) {
        // `current` is empty if auth_cancel ran during the server call, hence the test before the
        // ids are compared.
        if (current && current->login_id == pending->login_id) current.reset();
    });
    if (auto* failed = std::get_if<api::SignInFailed>(&outcome))
        return std::unexpected(std::move(failed->message));
    // Pending and failed are handled above, so a WebSignIn must be held here. std::get throws on
    // any other alternative: a new kind of outcome needs its own branch before this line.
    return complete_sign_in(state, std::move(std::get<api::WebSignIn>(outcome)));
}

// Ends the sign-in in this program only; no request goes to the server. It succeeds with nothing
// pending too, and the next auth_poll answers kNoSignIn.
CommandResult auth_cancel(const CommandCall& call) {
    TRY(read_token_checked(call));
    call.app().services.web_app->sign_in.pending.set(std::nullopt);
    return OrderedJson(nullptr);
}

// --- passwords ---

std::expected<PasswordForm, std::string> read_password_form(const CommandCall& call) {
    auto args = TRY(read_token_checked(call, call.text("email"), call.text("password"), call.text("name"),
                                       call.boolean("register"), call.optional_text("language"),
                                       call.optional_text("invite")));
    // The names bind by position, in the order the arguments were read above. Email, password and
    // name are all strings, so swapping two of them would still compile.
    auto& [email, password, name, register_account, language, invite] = args;
    return PasswordForm{std::move(email), std::move(password), std::move(name),
                        register_account, std::move(language), std::move(invite)};
}

CommandResult auth_password(const CommandCall& call) {
    auto form = TRY(read_password_form(call));
    AppState& state = call.app();
    auto client = TRY(require_library_server(state));
    auto user = TRY(sign_in_with_password(*client, form));
    // The token is read after the sign-in because the client only then carries the new one.
    return finish_sign_in(state, client->session_token(), std::move(user));
}

CommandResult web_auth_password(const CommandCall& call) {
    auto form = TRY(read_password_form(call));
    AppState& state = call.app();
    auto signed_in = TRY(web_password_sign_in(state, form));
    // Copied before `signed_in` is moved away, as the email is this command's answer; the status
    // record from complete_sign_in is dropped.
    std::string email = signed_in.user.email;
    complete_sign_in(state, std::move(signed_in));
    return OrderedJson(std::move(email));
}

// What the server says about the invite is a normal answer, a text or null. An error means that
// the question itself could not be put.
CommandResult check_invite(const CommandCall& call) {
    auto args = TRY(read_token_checked(call, call.text("invite")));
    auto client = TRY(web_app_client(call.app()));
    auto reason = TRY(api::check_invite(*client, std::get<0>(args)));
    return text_or_null(reason);
}

CommandResult signin_providers(const CommandCall& call) {
    TRY(read_token_checked(call));
    auto client = TRY(web_app_client(call.app()));
    OrderedJson providers = OrderedJson::array();
    for (const std::string& provider : client->auth) providers.push_back(provider);
    return providers;
}

CommandResult forgot_password(const CommandCall& call) {
    auto args = TRY(read_token_checked(call, call.text("email"), call.optional_text("language")));
    auto& [email, language] = args;
    auto client = TRY(web_app_client(call.app()));
    TRY(api::forgot_password(*client, email, std::move(language)));
    return OrderedJson(nullptr);
}

// Applies to the library server's session alone: with the library on this computer it fails with
// kNothingToSignIn, and a web session is left as it is.
CommandResult sign_out(const CommandCall& call) {
    TRY(read_token_checked(call));
    AppState& state = call.app();
    auto client = TRY(require_library_server(state));
    // Runs before forget_session drops the stored token. Its outcome is not looked at, so the
    // session ends in this program even if the server could not be told.
    api::sign_out(*client);
    forget_session(state);
    return build_status(state);
}

}  // namespace

// A const at namespace scope is normally private to its source file; the extern declaration in
// auth.hpp, included above, is what lets other files link to this one.
const std::string_view kNothingToSignIn = "The library is on this computer: there is nothing to sign in to.";

// Tells two refusals apart: no `state.api` means the library is local, while a set `state.api`
// without an API client gets the message about the client.
std::expected<std::shared_ptr<api::ApiClient>, std::string> require_library_server(AppState& state) {
    if (!state.api) return std::unexpected(std::string(kNothingToSignIn));
    if (auto client = library_api_client(state)) return client;
    return std::unexpected(std::string("The library server's client cannot make this call."));
}

OrderedJson finish_sign_in(AppState& state, std::string_view token, AuthUser user) {
    keep_session_token(state.services.credentials.get(), token);
    // Needed for send_pending_turns below, after `user` has been moved into the state.
    const std::string user_id = user.id;
    state.user.set(std::move(user));
    invalidate_connector_settings_cache(state);
    // Without a client the logins and the flag keep their earlier values, but the vault is still
    // opened and the status answered.
    if (auto client = library_api_client(state)) {
        state.model_login.set(api::model_login_or_log(*client));
        state.unconfirmed.store(client->unconfirmed.load());
        state.server_clarifier.set(api::get_clarifier_login(*client));
        // The turns whose rows the ended session could not write.
        send_pending_turns(*client, user_id);
    }
    // Follows `state.user.set`, so that the vault is set up for the person who has just signed in.
    // The status is built last and so reflects all of these steps.
    open_vault(state);
    return build_status(state);
}

void store_web_token(AppState& state, std::string_view token, std::optional<ModelLogin> model_login,
                     std::shared_ptr<ClarifierClient> clarifier, bool unconfirmed) {
    keep_web_token(state.services.credentials.get(), token);
    // Keeps the flag in step with the credential store; set_up_sign_in_state gives it its first
    // value at start-up.
    state.services.web_app->sign_in.web_token_stored.store(true);
    state.model_login.set(std::move(model_login));
    state.server_clarifier.set(std::move(clarifier));
    state.unconfirmed.store(unconfirmed);
}

OrderedJson complete_sign_in(AppState& state, api::WebSignIn signed_in) {
    // On this path the logins and the flag inside `signed_in` go unused, since finish_sign_in asks
    // the library server for them. Moving `user` leaves `token` intact, so the view passed along
    // stays valid.
    if (state.api) return finish_sign_in(state, signed_in.token, std::move(signed_in.user));
    state.web_user.set(std::move(signed_in.user));
    store_web_token(state, signed_in.token, std::move(signed_in.model_login), std::move(signed_in.clarifier),
                    signed_in.unconfirmed);
    return build_status(state);
}

// The counterpart of finish_sign_in: a value that is taken there from the server for the session
// must be cleared here too, or it would outlive the sign-out.
void forget_session(AppState& state) {
    forget_api_token(state.services.credentials.get());
    state.user.set(std::nullopt);
    invalidate_connector_settings_cache(state);
    state.model_login.set(std::nullopt);
    state.unconfirmed.store(false);
    state.server_clarifier.set(nullptr);
}

std::expected<AuthUser, std::string> sign_in_with_password(api::ApiClient& client, const PasswordForm& form) {
    // Set before the request is sent. A missing language becomes the empty string, so one set by
    // an earlier form does not linger on the client.
    client.set_client_language(form.language.value_or(std::string()));
    // A form with the name "Ann" and `register_account` false sends two empty strings: name and
    // invite count for a registration only.
    if (!form.register_account) return api::post_auth(client, "password", form.email, form.password, "", "");
    return api::post_auth(client, "register", form.email, form.password, form.name,
                          form.invite.value_or(std::string()));
}

// Writes nothing to AppState itself; the caller hands the result to complete_sign_in. The later
// requests use the same client because it carries the new token.
std::expected<api::WebSignIn, std::string> web_password_sign_in(AppState& state, const PasswordForm& form) {
    auto client = TRY(web_app_client(state));
    auto user = sign_in_with_password(*client, form);
    if (!user) return std::unexpected(std::move(user.error()));
    api::WebSignIn signed_in;
    signed_in.user = std::move(*user);
    signed_in.model_login = api::model_login_or_log(*client);
    signed_in.clarifier = api::get_clarifier_login(*client);
    signed_in.unconfirmed = client->unconfirmed.load();
    signed_in.token = client->session_token();
    return signed_in;
}

void set_up_sign_in_state(AppState& state, std::chrono::milliseconds call_limit) {
    note_stored_provider_keys(state);
    std::optional<std::string> token = web_session_token(state.services.credentials.get());
    // Set before the early returns, so the flag is right even with a library server or when the
    // web service cannot be reached.
    state.services.web_app->sign_in.web_token_stored.store(token.has_value());
    if (!token || state.api) return;
    auto client = state.services.web_app->connect_apart(std::move(*token), call_limit);
    if (!client) {
        log_background("could not ask the web service who is signed in: " + client.error());
        return;
    }
    auto user = api::get_auth_me(**client, call_limit);
    if (!user) {
        log_background("could not ask the web service who is signed in: " + user.error());
        return;
    }
    // The service answered that nobody is signed in. This is no failure, so nothing is logged, and
    // the stored token and its flag stay.
    if (!*user) return;
    state.web_user.set(std::move(**user));
    // The limit applies to each call anew, so waits add up: with 2000 ms, the user, model and
    // clarifier requests may take about 6000 ms together.
    state.model_login.set(api::model_login_or_log(**client, call_limit));
    state.server_clarifier.set(api::get_clarifier_login(**client, call_limit));
    state.unconfirmed.store((*client)->unconfirmed.load());
}

void register_auth_commands(CommandRegistry& registry, AppServices& services) {
    // auth_begin alone needs the services, to open the browser. They are captured by reference and
    // must outlive the registry.
    registry.add("auth_begin", [&services](const CommandCall& call) { return auth_begin(services, call); });
    registry.add("auth_poll", auth_poll);
    registry.add("auth_cancel", auth_cancel);
    registry.add("auth_password", auth_password);
    registry.add("web_auth_password", web_auth_password);
    registry.add("check_invite", check_invite);
    registry.add("signin_providers", signin_providers);
    registry.add("forgot_password", forgot_password);
    registry.add("sign_out", sign_out);
}

}  // namespace brelin
