/*
 * Opens the server-backed library at start-up and wires up error reports. `open_server_library`
 * picks the address, connects with the stored token, asks who is signed in and, for a known user,
 * fetches the model and clarifier logins. `ReportSession` shares the current client's session
 * token with the error reporter under a mutex.
 */
#include "app/startup/server_library.hpp"

#include <cstdlib>

#include "app/account/model_resolution.hpp"
#include "app/diagnostics/error_reports.hpp"
#include "app/secrets/secrets.hpp"
#include "base/unicode.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/api_store.hpp"

namespace brelin {

std::string library_server_url(const Config& config, std::string_view default_server_url) {
    const Storage storage = storage_or_default(config, default_server_url);
    // An address of white space alone counts as unset: "  " gives the default.
    if (storage.api_url && !trim_white(*storage.api_url).empty()) return *storage.api_url;
    return std::string(default_server_url);
}

std::expected<ServerLibrary, std::string> open_server_library(const Config& config,
                                                              CredentialStore* credentials,
                                                              asio::io_context* loop,
                                                              std::string_view default_server_url,
                                                              std::chrono::milliseconds call_limit) {
    const std::optional<std::string> token = api_token_from_env_or_keychain(credentials);
    auto client = api::connect_api_server(library_server_url(config, default_server_url), token.value_or(""),
                                          loop, call_limit);
    if (!client) return std::unexpected(std::move(client.error()));
    ServerLibrary library;
    library.client = *client;
    library.store = std::make_shared<api::ApiStore>(library.client);
    auto me = api::get_auth_me(*library.client, call_limit);
    if (!me) return std::unexpected(std::move(me.error()));
    if (!*me) {
        // Reached only when the server answered that there is no user; a failed request returned
        // above and leaves the token stored. The library is still returned, without a user.
        if (token) {
            forget_api_token(credentials);
            library.client->set_session_token("");
        }
        return library;
    }
    library.user = std::move(**me);
    // A failed model login does not fail the opening.
    library.model_login = api::model_login_or_log(*library.client, call_limit);
    library.clarifier = api::get_clarifier_login(*library.client, call_limit);
    library.unconfirmed = library.client->unconfirmed.load();
    return library;
}

void ReportSession::set_client(std::shared_ptr<api::ApiClient> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

std::string ReportSession::session_token() const {
    std::lock_guard lock(mutex_);
    return client_ ? client_->session_token() : std::string();
}

void set_up_server_error_reports(std::shared_ptr<ReportSession> session) {
    // The variable's presence is enough, even with an empty value.
    if (std::getenv("MOXALT_NO_ERROR_REPORTS") != nullptr) return;
    ErrorReporter::Setup setup;
    setup.destination = error_report_destination(model_login_server());
    // The token is asked for at each call, so a client set later is seen; the captured pointer
    // keeps the session alive.
    setup.session_token = [session] { return session->session_token(); };
    error_reporter().set_up(std::move(setup));
}

std::optional<ErrorReport> startup_error_report(std::string_view text) {
    // The local event is emitted even when no report comes of it.
    emit_local_error_event("startup", text, "", "");
    return build_error_report("startup", text, "", "");
}

void report_startup_error(std::string_view text) {
    if (auto report = startup_error_report(text)) post_error_report_blocking(*report);
}

}  // namespace brelin
