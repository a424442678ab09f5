#pragma once
// The set-up step's library on a server: connect to the library server with the stored session, make the
// library the `ApiStore` over that same client, and ask who is signed in with their logins. A stored token
// the server refuses is forgotten, and the program starts signed out.
//
// Blocks on the server and the credential store: the set-up step only, before any window shows.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/error_reports.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/api_client.hpp"
#include "core/api/server_records.hpp"
#include "core/config.hpp"

namespace asio {
class io_context;
}

namespace brelin {

class ClarifierClient;
class CredentialStore;
class Store;

struct ServerLibrary {
    std::shared_ptr<api::ApiClient> client;  // AppState.api
    std::shared_ptr<Store> store;            // AppState.store: the ApiStore over `client`
    std::optional<AuthUser> user;            // none: signed out
    std::optional<ModelLogin> model_login;
    std::shared_ptr<ClarifierClient> clarifier;
    bool unconfirmed = false;
};

// The library server's address: the settings' `api_url` when it holds more than white space (used as it
// stands), else DEFAULT_SERVER_URL.
std::string library_server_url(const Config& config, std::string_view default_server_url);

using api::kStartupCallLimit;

// Fails with the connect text when the server cannot be reached, is no Brelin server or does not answer
// within `call_limit`, and with the server's text when asking who is signed in fails or takes longer; the
// caller reports either as a "startup" error.
std::expected<ServerLibrary, std::string> open_server_library(
    const Config& config, CredentialStore* credentials, asio::io_context* loop = nullptr,
    std::string_view default_server_url = DEFAULT_SERVER_URL,
    std::chrono::milliseconds call_limit = kStartupCallLimit);

// The server client whose session reports carry, once the set-up step has one.
class ReportSession {
  public:
    void set_client(std::shared_ptr<api::ApiClient> client);
    std::string session_token() const;  // empty before the client is set

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<api::ApiClient> client_;
};

// For a library on a server, unless MOXALT_NO_ERROR_REPORTS is set (to anything, empty included): reports go
// to the maker's server's "/v1/errors" with `session`'s token.
void set_up_server_error_reports(std::shared_ptr<ReportSession> session);

// A failed start: the "local_error" record of kind "startup", and its report to send (none when reports are
// off, not set up or this text was sent before).
std::optional<ErrorReport> startup_error_report(std::string_view text);
// A failed start that ends the program: startup_error_report, sent and waited for.
void report_startup_error(std::string_view text);

}  // namespace brelin
