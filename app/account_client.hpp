#pragma once
// What the account-confirmation commands ask of the maker's server for account services: resend the
// confirmation mail, fetch the model login (which tells whether the account is still unconfirmed through the
// answer header "x-brelin-unconfirmed") and the prompt clarifier login.
//
// `HttpAccountClient` speaks the server's API for these calls; `WebAppClientSlot` keeps one in `AppServices`.
// Every call blocks: run them on the pool for blocking work. Thread-safe.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/server_records.hpp"

namespace brelin {

class ClarifierClient;
class CredentialStore;

// The prompt clarifier the server hands out.
struct ClarifierLogin {
    std::string endpoint;
    std::string api_key;  // a secret
    std::string model;
};

// Makes the prompt-clarifier client of a login the server handed out.
using ClarifierClientMaker = std::function<std::shared_ptr<ClarifierClient>(const ClarifierLogin&)>;

class AccountClient {
  public:
    virtual ~AccountClient() = default;
    // The language sent with the account requests that follow (empty for none).
    virtual void set_language(std::string language) = 0;
    // Asks the server to send the confirmation mail again.
    virtual std::expected<void, std::string> resend_confirmation() = 0;
    // The model login the server hands out, or none; sets or clears the unconfirmed flag.
    virtual std::expected<std::optional<ModelLogin>, std::string> get_model_login() = 0;
    // The server's prompt clarifier, or none (a failure is written to standard error).
    virtual std::shared_ptr<ClarifierClient> get_clarifier_login() = 0;
    // Whether the last model-login answer said the account is not confirmed.
    virtual bool unconfirmed() const = 0;
};

class HttpAccountClient final : public AccountClient {
  public:
    // `base_url` is trimmed and loses its trailing "/"; it must begin with "https://" or "http://".
    static std::expected<std::shared_ptr<HttpAccountClient>, std::string> open(std::string_view base_url,
                                                                               std::string session_token,
                                                                               ClarifierClientMaker maker);

    void set_language(std::string language) override;
    std::expected<void, std::string> resend_confirmation() override;
    std::expected<std::optional<ModelLogin>, std::string> get_model_login() override;
    std::shared_ptr<ClarifierClient> get_clarifier_login() override;
    bool unconfirmed() const override { return unconfirmed_.load(); }

    const std::string& base_url() const { return base_url_; }
    // Set when a call that carried the token was answered 401.
    bool session_expired() const { return session_expired_.load(); }

    struct Impl;
    HttpAccountClient(std::string base_url, std::string session_token, ClarifierClientMaker maker);
    ~HttpAccountClient() override;

  private:
    std::string base_url_;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> unconfirmed_{false};
    std::atomic<bool> session_expired_{false};
};

// The shared client of the maker's server for account services, kept in `AppServices::web_app`.
// Thread-safe.
class WebAppClientSlot {
  public:
    // The kept client, else one made for DEFAULT_SERVER_URL with the web session token stored in
    // `credentials`, which is then kept. The error text when it cannot be made. May wait on the store.
    std::expected<std::shared_ptr<AccountClient>, std::string> get(CredentialStore* credentials);
    // Replaces the kept client (sign-in and sign-out keep theirs here; tests put a fake server's).
    void set(std::shared_ptr<AccountClient> client);
    // How clients made by `get` make prompt-clarifier clients; without one, no clarifier is made.
    void set_clarifier_client_maker(ClarifierClientMaker maker);

  private:
    std::mutex mutex_;
    std::shared_ptr<AccountClient> client_;
    ClarifierClientMaker maker_;
};

}  // namespace brelin
