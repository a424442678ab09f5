/*
 * Connects to one server, sends calls to it and turns failed calls into texts. connect_api_server
 * checks the address, opens an HTTP agent and makes a client only after the server's health answer
 * passes. A call then takes its token and generation from authorization_for, becomes an HTTP
 * request in request_of, and comes back through answer_or_failure as an answer or a Failure. The
 * caller hands a Failure to one of the error-text methods, some of which also mark the session
 * expired. The generation kept in the Failure ties a late refusal to the token that was sent.
 */
#include "core/api/api_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "base/version.hpp"
#include "core/api/record_reader.hpp"
#include "store/client_info.hpp"

namespace brelin::api {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

// The host part of an address, as curl reads it; none when it reads no host.
std::optional<std::string> host_of(std::string_view url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    std::optional<std::string> host;
    const std::string text(url);
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = std::string(part);
        // The part belongs to curl, so it is copied into `host` before it is released; curl_free
        // accepts the null left by a failed read.
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return host;
}

// Takes the host by value to lower its ASCII letters in place. Names are not resolved: a name
// other than "localhost" is refused even if it points to this machine.
bool is_this_computer(std::string host) {
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// Rule A, for a client or for the health call before there is one.
std::string rule_a(const Failure& failure, std::string_view base_url) {
    // The status must be ruled out first, since the lines below dereference it.
    if (!failure.status)
        return fmt::format("could not reach the API server at {}: {}", base_url, failure.description);
    if (*failure.status == 401 || *failure.status == 403)
        return fmt::format("signed_out: not signed in to the API server at {}", base_url);
    return fmt::format("the API server at {} answered {} {}", base_url, *failure.status,
                       first_chars(failure.text, 200));
}

std::string not_a_server(std::string_view base_url) {
    return fmt::format("{} is not a Brelin server", base_url);
}

http::Request request_of(const std::string& base_url, const std::optional<ClientInfo>& identity,
                         const Call& call, std::optional<std::string> authorization) {
    http::Request request;
    request.method = call.method;
    request.url = base_url + call.path;
    request.time_limit = call.time_limit;
    // One body at most is sent: JSON wins over raw bytes, and raw bytes win over a source. A call
    // with none of them gets no "Content-Type" from here.
    if (call.json_body) {
        request.body = *call.json_body;
        request.add_header("Content-Type", "application/json");
    } else if (call.raw_body) {
        request.body = *call.raw_body;
        request.add_header("Content-Type", call.content_type);
    } else if (call.body_source) {
        request.body_source = *call.body_source;
        request.add_header("Content-Type", call.content_type);
    }
    if (authorization) request.add_header("Authorization", std::move(*authorization));
    if (identity) {
        request.add_header("x-brelin-version", identity->version);
        request.add_header("x-brelin-os", identity->os);
    }
    for (const auto& [name, value] : call.headers) request.add_header(name, value);
    return request;
}

// Sorts a transfer's result: no answer gives a Failure without status, 400 and above one with the
// body as text, and anything lower, redirect statuses included, stays an answer. `generation` is
// only passed along, for note_unauthorized to compare later.
std::expected<http::Answer, Failure> answer_or_failure(std::expected<http::Answer, std::string> answer,
                                                       std::uint64_t generation) {
    if (!answer)
        return std::unexpected(Failure{std::nullopt, std::move(answer.error()), {}, false, generation});
    if (answer->status >= 400)
        return std::unexpected(
            Failure{answer->status, {}, utf8_lossy(answer->body), answer->cut, generation});
    return std::move(*answer);
}

std::expected<http::Answer, Failure> send_with(http::Client& agent, const std::string& base_url,
                                               const std::optional<ClientInfo>& identity, const Call& call,
                                               std::optional<std::string> authorization,
                                               std::uint64_t generation,
                                               const http::BodySink* sink = nullptr) {
    auto answer = http::send_blocking_to(
        agent, request_of(base_url, identity, call, std::move(authorization)), call.max_body, sink);
    return answer_or_failure(std::move(answer), generation);
}

}  // namespace

Call bearer_get(std::string path, std::size_t max_body) {
    Call call;
    call.path = std::move(path);
    call.bearer = true;
    call.max_body = max_body;
    return call;
}

std::string path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Made unsigned so that bytes above 127 format as two hex digits: "a b/é" in UTF-8 becomes
        // "a%20b%2F%C3%A9". Since "/" is encoded too, the text cannot add a path segment.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

const std::string_view kBadUrlText =
    "the API url must start with https:// (or http:// for a local test server)";

bool url_allowed(std::string_view url) {
    if (url.starts_with(kHttps)) return true;
    if (!url.starts_with(kHttp)) return false;
    auto host = host_of(url);
    return host && is_this_computer(*host);
}

ApiClient::ApiClient(std::string base, std::shared_ptr<http::Client> agent, const Health& health,
                     std::string session_token)
    : base_url(std::move(base)),
      auth(health.auth),
      ratings(health.ratings),
      chat(health.chat),
      mail(health.mail),
      public_pages(health.public_pages),
      max_upload(health.max_upload),
      gun_relay(health.gun_relay),
      gun_arbiter(health.gun_arbiter),
      agent_(std::move(agent)),
      identity_(client_info()),
      token_(std::move(session_token)) {}

bool ApiClient::is_signed_in() const {
    std::shared_lock lock(session_mutex_);
    // Both conditions are needed: an expired session keeps its token text until set_session_token
    // replaces it.
    return !token_.empty() && !expired_.load();
}

ServerServices ApiClient::services() const {
    // The values are matched by position, so their order must follow ServerServices.
    return ServerServices{ratings, chat, mail, auth, max_upload};
}

std::string ApiClient::session_token() const {
    std::shared_lock lock(session_mutex_);
    return token_;
}

std::string ApiClient::bearer_header() const {
    return http::bearer(session_token());
}

void ApiClient::set_session_token(std::string token) {
    // Token, generation and expired flag change under one exclusive lock. A reader holding the
    // shared lock therefore never pairs the new token with the old generation, and a refusal of
    // the old token cannot slip in between.
    std::unique_lock lock(session_mutex_);
    token_ = std::move(token);
    // Counts up even when the text is the same or empty, so calls already under way no longer
    // match. The count starts at 1, which leaves 0 to mean that no token was carried.
    ++generation_;
    expired_.store(false);
}

void ApiClient::set_client_language(std::string language) {
    std::unique_lock lock(language_mutex_);
    language_ = std::move(language);
}

std::string ApiClient::language() const {
    std::shared_lock lock(language_mutex_);
    return language_;
}

std::expected<http::Answer, Failure> ApiClient::send(const Call& call) {
    return send_to(call, nullptr);
}

std::pair<std::optional<std::string>, std::uint64_t> ApiClient::authorization_for(const Call& call) const {
    // Generation 0 makes note_unauthorized ignore a 401 to a call that carried no token.
    if (!call.bearer) return {std::nullopt, 0};
    // Copied before the request leaves: no lock is held while the server answers.
    std::shared_lock lock(session_mutex_);
    return {http::bearer(token_), generation_};
}

std::expected<http::Answer, Failure> ApiClient::send_to(const Call& call, const http::BodySink* sink) {
    auto [authorization, generation] = authorization_for(call);
    return send_with(*agent_, base_url, identity_, call, std::move(authorization), generation, sink);
}

// The call is taken by value because the coroutine may run after the caller's own copy is gone.
// The client must still exist when the body starts, but nothing after the co_await may touch its
// members, as it may have been dropped by then.
asio::awaitable<std::expected<http::Answer, Failure>> ApiClient::send_awaiting(Call call) {
    auto [authorization, generation] = authorization_for(call);
    // The agent is held by the frame: the transfer may outlive a client dropped meanwhile.
    std::shared_ptr<http::Client> agent = agent_;
    auto answer = co_await http::send_awaiting(
        *agent, request_of(base_url, identity_, call, std::move(authorization)), call.max_body);
    co_return answer_or_failure(std::move(answer), generation);
}

void ApiClient::note_unauthorized(const Failure& failure) {
    // A transport failure has no status, which also compares unequal to 401 and returns here.
    if (failure.status != 401 || failure.token_generation == 0) return;
    // Under the lock that a new token is set under: a late 401 to an old token cannot expire a new one.
    std::shared_lock lock(session_mutex_);
    // A shared lock is enough, because the flag is atomic and only the generation must hold still.
    // Example: a call leaves with generation 3, a new sign-in makes it 4, and the late 401 to 3
    // changes nothing.
    if (failure.token_generation == generation_) expired_.store(true);
}

std::string ApiClient::api_error_message(const Failure& failure) const {
    return rule_a(failure, base_url);
}

std::string ApiClient::mark_unauthorized(const Failure& failure) {
    note_unauthorized(failure);
    return rule_a(failure, base_url);
}

std::string ApiClient::api_error_body(const Failure& failure) {
    // A cut text is not passed on as the server's message; it falls through to the general error
    // text.
    if (failure.status && (*failure.status == 400 || *failure.status == 422) && !failure.text_cut)
        return failure.text;
    return mark_unauthorized(failure);
}

std::string ApiClient::answer_error_text(const Failure& failure) const {
    // A 401 gets the answer's text here like other statuses, and the session stays as it was;
    // session_answer_error_text is the variant that marks it.
    if (!failure.status) return rule_a(failure, base_url);
    if (failure.text_cut)
        return fmt::format("the API server at {} answered {} with a text larger than {} MiB", base_url,
                           *failure.status, kMaxErrorTextBytes / (1024 * 1024));
    return failure.text;
}

std::string ApiClient::session_answer_error_text(const Failure& failure) {
    // Comparing the optional with 401 is false when there is no status, so transport failures go
    // on to answer_error_text.
    if (failure.status == 401) return mark_unauthorized(failure);
    return answer_error_text(failure);
}

std::expected<std::shared_ptr<ApiClient>, std::string> connect_api_server(
    std::string_view url, std::string session_token, asio::io_context* loop,
    std::chrono::milliseconds health_limit) {
    std::string_view trimmed = trim_white(url);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::string base(trimmed);
    if (!url_allowed(base)) return std::unexpected(std::string(kBadUrlText));

    http::ClientOptions options;
    options.user_agent = fmt::format("MoxAlt/{}", kAppVersion);
    options.connect_timeout = std::chrono::seconds(10);
    // Each read and each write: a server silent this long in either direction ends the call.
    options.idle_timeout = std::chrono::seconds(120);
    options.use_proxy = false;
    options.max_redirects = 5;
    options.redirect_allowed = [](std::string_view target) -> std::optional<std::string> {
        // No value lets the redirect go on; a text refuses it and says why. Without this check a
        // server could lead a call to an address that would be refused at connect.
        if (url_allowed(target)) return std::nullopt;
        return std::string("a redirect to plain http away from this computer was refused");
    };
    options.loop = loop;
    auto agent = http::Client::open(std::move(options));
    if (!agent) return std::unexpected(std::move(agent.error()));

    Call health_call;
    health_call.path = "/v1/health";
    health_call.max_body = kMaxRecordBytes + 1;
    health_call.time_limit = health_limit;
    // Sent without a token and with generation 0: the session token is not shown to an address
    // until it has answered as the expected server.
    auto answer = send_with(**agent, base, client_info(), health_call, std::nullopt, 0);
    if (!answer) return std::unexpected(rule_a(answer.error(), base));
    if (answer->cut) return std::unexpected(not_a_server(base));
    auto value = parse_json(answer->body);
    if (!value) return std::unexpected(not_a_server(base));
    auto health = health_from_json(*value);
    if (!health || health->name != "moxalt-server") return std::unexpected(not_a_server(base));
    // The numbers must be equal: a newer server is refused just as an older one is.
    if (health->protocol != kProtocol)
        return std::unexpected(
            fmt::format("the server speaks protocol {} but this app speaks {}; update whichever is older",
                        health->protocol, kProtocol));
    // The token is stored as given; the health call does not show whether the server still accepts
    // it.
    return std::make_shared<ApiClient>(base, std::move(*agent), *health, std::move(session_token));
}

std::expected<Json, std::string> answer_json(const http::Answer& answer) {
    // Checked before parsing, since a cut body would only give a misleading JSON error.
    if (answer.cut) return std::unexpected(std::string("The server's answer is too large; it was not read."));
    auto value = parse_json(answer.body);
    if (!value) return std::unexpected("Failed to read JSON: " + value.error());
    return std::move(*value);
}

// Taken by value so that the string can be moved out of it instead of copied.
std::optional<std::string> json_error_text(Json value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
}

std::optional<std::array<std::uint64_t, 3>> parse_version_numbers(std::string_view text) {
    text = trim_white(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    // Drops a pre-release or build suffix before the split, so its dots are not counted:
    // "0.9.3-beta.1" is read as 0.9.3 and compares equal to the plain release.
    text = text.substr(0, text.find_first_of("-+"));
    if (text.empty()) return std::nullopt;
    // Pieces that are not given stay 0, so "v1.2" gives 1, 2, 0.
    std::array<std::uint64_t, 3> numbers{0, 0, 0};
    std::size_t piece = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (piece >= 3 || part.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, because unsigned overflow would wrap silently:
            // 18446744073709551615 is still read, and one more gives none.
            if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
        }
        numbers[piece++] = n;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

}  // namespace brelin::api
