/*
 * Makes the account calls to the API server and keeps the one client that the web-app service
 * shares. Each request goes through call, which adds the token and headers and sorts the result
 * into an answer below 400 or a Failure. The public methods then decide which statuses mean that
 * there is nothing to hand out, that the session has expired or that an error text is due.
 * WebAppClientSlot makes its client on the first get and hands out that one until set replaces it.
 */
#include "app/account_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/secrets.hpp"
#include "app/http_blocking.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/version.hpp"
#include "core/config.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "store/client_info.hpp"

namespace brelin {

struct HttpAccountClient::Impl {
    // Filled in by open after construction; an object made by the constructor alone has nothing to
    // send with.
    std::shared_ptr<http::Client> http;
    ClarifierClientMaker maker;
    // Guards session_token and language. The other two fields are read without it, as they are set
    // only while the client is being opened.
    std::mutex mutex;
    std::string session_token;  // a secret
    std::string language;
};

namespace {

// More than any record these calls read; a larger answer is cut and then fails to read.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// A failed exchange: no answer at all, or an answer of status 400 or above.
struct Failure {
    // Empty when no answer came at all; only then does description hold the reason.
    std::optional<HttpAnswer> answer;
    std::string description;  // of a transport failure
};

// Rule of every failed call: who could not be reached, the "signed_out: " sentinel, or the server's status
// with the first 200 characters of its answer.
std::string api_error_message(const Failure& failure, std::string_view base_url) {
    if (!failure.answer)
        return fmt::format("could not reach the API server at {}: {}", base_url, failure.description);
    const int status = failure.answer->status;
    // A 403 gets the same text as a 401, but the callers set session_expired_ for a 401 alone.
    if (status == 401 || status == 403)
        return fmt::format("signed_out: not signed in to the API server at {}", base_url);
    return fmt::format("the API server at {} answered {} {}", base_url, status,
                       first_chars(utf8_lossy(failure.answer->body), 200));
}

// The token is copied into the request before it is sent: no lock is held while the server answers.
std::expected<HttpAnswer, Failure> call(HttpAccountClient::Impl& impl, const std::string& base_url,
                                        std::string method, std::string_view path,
                                        std::optional<std::string> json_body) {
    http::Request request;
    if (json_body)
        request = http::Request::post_json(base_url + std::string(path), std::move(*json_body));
    else
        request.url = base_url + std::string(path);
    // Has to follow the branch above, which may replace the whole request.
    request.method = std::move(method);
    {
        std::lock_guard lock(impl.mutex);
        request.add_header("Authorization", bearer(impl.session_token));
    }
    request.add_header("x-brelin-version", std::string(kAppVersion));
    request.add_header("x-brelin-os", platform_text());
    auto answer = send_blocking(*impl.http, std::move(request), kMaxAnswerBytes);
    if (!answer) return std::unexpected(Failure{std::nullopt, std::move(answer.error())});
    // Everything below 400 counts as an answer, so a caller that needs exactly 200 must check for
    // it.
    if (answer->status >= 400) return std::unexpected(Failure{std::move(*answer), {}});
    return std::move(*answer);
}

// One field that fails to read fails the whole record, so a half-filled login is never returned.
std::expected<ModelLogin, std::string> read_model_login(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::unexpected("Failed to read JSON: " + value.error());
    if (!value->is_object())
        return std::unexpected("Failed to read JSON: " + invalid_type(*value, "struct ModelLogin"));
    ModelLogin login;
    auto provider = get_string(*value, "provider");
    if (!provider) return std::unexpected("Failed to read JSON: " + provider.error());
    auto name = get_string(*value, "name");
    if (!name) return std::unexpected("Failed to read JSON: " + name.error());
    auto base_url = optional_string(*value, "base_url");
    if (!base_url) return std::unexpected("Failed to read JSON: " + base_url.error());
    auto api_key = optional_string(*value, "api_key");
    if (!api_key) return std::unexpected("Failed to read JSON: " + api_key.error());
    auto model = optional_string(*value, "model");
    if (!model) return std::unexpected("Failed to read JSON: " + model.error());
    login.provider = std::move(*provider);
    login.name = std::move(*name);
    login.base_url = std::move(*base_url);
    login.api_key = std::move(*api_key);
    login.model = std::move(*model);
    // A missing or null window leaves the field at its default. The unsigned test comes before the
    // conversion because get would turn -1 into 18446744073709551615 without an error.
    if (auto it = value->find("context_window"); it != value->end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            return std::unexpected("Failed to read JSON: " + invalid_type(*it, "u64"));
        login.context_window = it->get<std::uint64_t>();
    }
    return login;
}

std::expected<ClarifierLogin, std::string> read_clarifier_login(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::unexpected("Failed to read JSON: " + value.error());
    if (!value->is_object())
        return std::unexpected("Failed to read JSON: " + invalid_type(*value, "struct ClarifierLogin"));
    ClarifierLogin login;
    // Pairs each JSON key with the address of its field, so one loop reads all three and stops at
    // the first failure.
    for (auto [key, field] : {std::pair{"endpoint", &login.endpoint}, std::pair{"api_key", &login.api_key},
                              std::pair{"model", &login.model}}) {
        auto read = get_string(*value, key);
        if (!read) return std::unexpected("Failed to read JSON: " + read.error());
        *field = std::move(*read);
    }
    return login;
}

}  // namespace

HttpAccountClient::HttpAccountClient(std::string base_url, std::string session_token,
                                     ClarifierClientMaker maker)
    : base_url_(std::move(base_url)), impl_(std::make_unique<Impl>()) {
    impl_->session_token = std::move(session_token);
    impl_->maker = std::move(maker);
}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
HttpAccountClient::~HttpAccountClient() = default;

std::expected<std::shared_ptr<HttpAccountClient>, std::string> HttpAccountClient::open(
    std::string_view base_url, std::string session_token, ClarifierClientMaker maker) {
    std::string_view trimmed = trim_white(base_url);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
        return std::unexpected(
            std::string("the API url must start with https:// (or http:// for a local test server)"));
    http::ClientOptions options;
    options.user_agent = fmt::format("MoxAlt/{}", kAppVersion);
    options.connect_timeout = std::chrono::seconds(10);
    auto http = http::Client::open(std::move(options));
    if (!http) return std::unexpected(std::move(http.error()));
    auto client =
        std::make_shared<HttpAccountClient>(std::string(trimmed), std::move(session_token), std::move(maker));
    client->impl_->http = std::move(*http);
    return client;
}

void HttpAccountClient::set_language(std::string language) {
    std::lock_guard lock(impl_->mutex);
    impl_->language = std::move(language);
}

std::expected<void, std::string> HttpAccountClient::resend_confirmation() {
    OrderedJson body = OrderedJson::object();
    {
        // The lock must be released before call, which takes the same mutex: std::mutex is not
        // recursive, so holding it would hang the thread.
        std::lock_guard lock(impl_->mutex);
        body["language"] = impl_->language;
    }
    auto answer = call(*impl_, base_url_, "POST", "/v1/auth/resend-confirmation", to_json_text(body));
    if (answer) return {};
    const Failure& failure = answer.error();
    if (!failure.answer) return std::unexpected(api_error_message(failure, base_url_));
    const int status = failure.answer->status;
    if (status == 401 || status == 403) {
        if (status == 401) session_expired_.store(true);
        return std::unexpected(api_error_message(failure, base_url_));
    }
    // For other statuses the server's own words are returned whole, with no status or address
    // around them.
    return std::unexpected(utf8_lossy(failure.answer->body));
}

std::expected<std::optional<ModelLogin>, std::string> HttpAccountClient::get_model_login() {
    // Cleared first so that the mark of an earlier answer does not outlast it; only an answer
    // below 400 that is not 200 can set it again.
    unconfirmed_.store(false);
    {
        std::lock_guard lock(impl_->mutex);
        // Without a token there is no login to ask for, so no request is sent.
        if (impl_->session_token.empty()) return std::nullopt;
    }
    auto answer = call(*impl_, base_url_, "GET", "/v1/model-login", std::nullopt);
    if (!answer) {
        const Failure& failure = answer.error();
        // A 404 is read as no login on offer, not as a failure.
        if (failure.answer && failure.answer->status == 404) return std::nullopt;
        if (failure.answer && failure.answer->status == 401) session_expired_.store(true);
        return std::unexpected(api_error_message(failure, base_url_));
    }
    if (answer->status != 200) {
        // The presence of the header is what counts, whatever its value.
        unconfirmed_.store(answer->header("x-brelin-unconfirmed").has_value());
        return std::nullopt;
    }
    auto login = read_model_login(answer->body);
    if (!login) return std::unexpected(std::move(login.error()));
    return std::optional<ModelLogin>(std::move(*login));
}

// The return type has no room for an error, so every failure ends in null. A 404 or another answer
// without a login stays silent, while an unreachable server, a refusal or an unreadable record is
// also logged.
std::shared_ptr<ClarifierClient> HttpAccountClient::get_clarifier_login() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->session_token.empty()) return nullptr;
    }
    auto answer = call(*impl_, base_url_, "GET", "/v1/clarifier-login", std::nullopt);
    if (!answer) {
        const Failure& failure = answer.error();
        if (failure.answer && failure.answer->status == 404) return nullptr;
        if (failure.answer && failure.answer->status == 401) session_expired_.store(true);
        log_background("could not get the prompt clarifier: " + api_error_message(failure, base_url_));
        return nullptr;
    }
    if (answer->status != 200) return nullptr;
    auto login = read_clarifier_login(answer->body);
    if (!login) {
        log_background("could not get the prompt clarifier: " + login.error());
        return nullptr;
    }
    return impl_->maker ? impl_->maker(*login) : nullptr;
}

// The slot is checked twice, because the lock is let go while the token is read and the client is
// made. Two first calls at once may each make a client; the first to store its own wins, the other
// is dropped, and both callers get the same one.
std::expected<std::shared_ptr<AccountClient>, std::string> WebAppClientSlot::get(
    CredentialStore* credentials) {
    ClarifierClientMaker maker;
    {
        std::lock_guard lock(mutex_);
        if (client_) return client_;
        maker = maker_;
    }
    if (std::string_view(DEFAULT_SERVER_URL).empty()) return std::unexpected(std::string(kNoServerText));
    // Read outside the lock: the credential store may wait on D-Bus.
    std::string token = web_session_token(credentials).value_or(std::string());
    // A missing token becomes an empty one, so the client is still made, only signed out.
    auto made = HttpAccountClient::open(DEFAULT_SERVER_URL, std::move(token), std::move(maker));
    if (!made) return std::unexpected(std::move(made.error()));
    std::lock_guard lock(mutex_);
    if (!client_) client_ = std::move(*made);
    return client_;
}

// Callers that already hold the old client keep it alive through their own shared_ptr. Setting
// null makes the next get build a new one.
void WebAppClientSlot::set(std::shared_ptr<AccountClient> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

// Affects only a client that get makes afterwards, since the maker is copied into the client as it
// is opened.
void WebAppClientSlot::set_clarifier_client_maker(ClarifierClientMaker maker) {
    std::lock_guard lock(mutex_);
    maker_ = std::move(maker);
}

}  // namespace brelin
