#pragma once
// `ApiClient`: the program's client of one Brelin server (the library server, or the maker's web service),
// with its session, the server's capabilities and the error texts of every server call.
//
// Every call blocks its thread while the transfer runs on the client's event loop (core/http/blocking.hpp):
// run calls on the pool for blocking work, or in the set-up step. Thread-safe: one client serves any number
// of calls at once; the session token and the language each sit behind their own lock, held only to copy a
// text in or out, never while a server answers.
//
// Only "https://" crosses a network: "http://" is taken for this computer alone (localhost, 127.0.0.0/8,
// ::1), so a session token or a password never travels in clear. A redirect is followed at most five times,
// never from https to http nor to a plain-http host elsewhere, and never with `Authorization`.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/server_records.hpp"
#include "core/api/server_session.hpp"
#include "core/http/blocking.hpp"
#include "core/json.hpp"
#include "store/client_info.hpp"

namespace asio {
class io_context;
}

namespace brelin::api {

// The protocol this program speaks.
inline constexpr std::uint32_t kProtocol = 2;
// The most of a success answer a call reads (every record of the API is far smaller).
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
// The most of a refused call's answer that becomes its error text.
inline constexpr std::size_t kMaxErrorTextBytes = 10 * 1024 * 1024;

// "the API url must start with https:// (or http:// for a local test server)"
extern const std::string_view kBadUrlText;

// A call that did not end with a success status: no answer (`status` none, `description` says why), or an
// answer of status 400 or above with the start of its text.
struct Failure {
    std::optional<int> status;
    std::string description;
    std::string text;       // the answer's body as UTF-8 text (invalid bytes replaced)
    bool text_cut = false;  // the body was larger than kMaxErrorTextBytes
    // Which session token the call carried (0: none): only a refusal of the token still in force signs out.
    std::uint64_t token_generation = 0;
};

// One request of a call. The path begins with "/v1/".
struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> json_body;         // sent with "Content-Type: application/json"
    std::optional<std::string> raw_body;          // other bytes, sent with `content_type`
    std::optional<http::BodySource> body_source;  // bytes read as they are sent, with `content_type`
    std::string content_type;
    bool bearer = false;                // carries `Authorization: Bearer <token>`
    std::vector<http::Header> headers;  // more headers of the call's own
    std::size_t max_body = kMaxErrorTextBytes;
    // The whole call's limit; 0: none beyond the client's limits on connecting and on a silent server.
    std::chrono::milliseconds time_limit{0};
};

// A GET of `path` that carries the session's token and reads at most `max_body` bytes of the answer.
Call bearer_get(std::string path, std::size_t max_body = kMaxErrorTextBytes);

// `text` as one URL path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string path_segment(std::string_view text);

class ApiClient final : public ServerSession {
  public:
    // The base URL, the agent and the capabilities of the server's health answer; use `connect_api_server`.
    ApiClient(std::string base_url, std::shared_ptr<http::Client> agent, const Health& health,
              std::string session_token);

    // The server's address without white space around it or "/" at its end.
    const std::string base_url;
    // The capabilities of the health answer, fixed when the client was made.
    const std::vector<std::string> auth;
    const bool ratings;
    const bool chat;
    const bool mail;
    const bool public_pages;
    const std::uint64_t max_upload;
    const std::optional<std::string> gun_relay;
    const std::optional<std::string> gun_arbiter;
    // The last model-login answer said the account's e-mail address is not confirmed.
    std::atomic<bool> unconfirmed{false};

    // ServerSession.
    bool is_signed_in() const override;
    ServerServices services() const override;
    std::string session_token() const override;
    std::expected<std::optional<PublicApp>, std::string> public_app_info(const std::string& owner,
                                                                         std::int64_t number) override;

    // "Bearer " and the session token.
    std::string bearer_header() const;
    // Replaces the token and clears the expired flag; an empty text signs out.
    void set_session_token(std::string token);
    void set_client_language(std::string language);
    std::string language() const;

    // Sends one request. Statuses below 400 are answers (the caller decides on 2xx and 3xx); the rest and
    // transport failures are `Failure`s. The body is read up to the call's bound; a success answer larger
    // than that has `cut` set.
    std::expected<http::Answer, Failure> send(const Call& call);
    // As `send`, but a success answer's body goes to `sink` as it arrives (core/http/blocking.hpp).
    std::expected<http::Answer, Failure> send_to(const Call& call, const http::BodySink* sink);
    // As `send`, awaited by a coroutine: no thread waits while the server answers.
    asio::awaitable<std::expected<http::Answer, Failure>> send_awaiting(Call call);

    // The error texts of a failed call.
    // Rule A: "could not reach the API server at <URL>: <why>", "signed_out: not signed in to the API
    // server at <URL>" (401, 403), or "the API server at <URL> answered <status> <first 200 characters>".
    std::string api_error_message(const Failure& failure) const;
    // Rule B: a 401 to the token in force marks the session expired; then rule A.
    std::string mark_unauthorized(const Failure& failure);
    // Rule C: the answer's text for 400 and 422, else rule B.
    std::string api_error_body(const Failure& failure);
    // Rule D: transport failures by rule A, any status the answer's text (no marking).
    std::string answer_error_text(const Failure& failure) const;
    // Rule E (also `call_error`): transport failures by rule A, 401 by rule B, any other status the
    // answer's text.
    std::string session_answer_error_text(const Failure& failure);
    std::string call_error(const Failure& failure) { return session_answer_error_text(failure); }

    // Marks the session expired when the failure is a 401 to the token still in force.
    void note_unauthorized(const Failure& failure);

  private:
    // The "Authorization" value and the token generation a call carries (none and 0 without `bearer`).
    std::pair<std::optional<std::string>, std::uint64_t> authorization_for(const Call& call) const;

    std::shared_ptr<http::Client> agent_;
    // The program's version and system, when they were set before the client was made.
    const std::optional<ClientInfo> identity_;
    mutable std::shared_mutex session_mutex_;
    std::string token_;  // a secret
    std::uint64_t generation_ = 1;
    std::atomic<bool> expired_{false};
    mutable std::shared_mutex language_mutex_;
    std::string language_;
};

// Checks the address, asks the server's health and makes its client with `session_token` (may be empty).
// `loop` is the event loop transfers run on (null: core/http's shared loop thread); `health_limit` bounds
// the health call as a whole (0: only the client's limits on connecting and on a silent server).
std::expected<std::shared_ptr<ApiClient>, std::string> connect_api_server(
    std::string_view url, std::string session_token = {}, asio::io_context* loop = nullptr,
    std::chrono::milliseconds health_limit = std::chrono::milliseconds(0));

// Whether `url` may be asked: "https://" anywhere, "http://" only for this computer.
bool url_allowed(std::string_view url);

// The body of a success answer read as a record; "Failed to read JSON: " and the reader's text when it is
// no such record, a clear text when it was larger than the call's bound.
template <typename Reader>
auto read_answer(const http::Answer& answer, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const Json&>()))::value_type, std::string>;

// The text of an "error" member that holds a string; none for anything else.
std::optional<std::string> json_error_text(Json value);

// "1.2.3", "v1.2", " 0.9.3-beta.1 " read as (major, minor, patch); none for anything else.
std::optional<std::array<std::uint64_t, 3>> parse_version_numbers(std::string_view text);

// --- implementation of the template above ---

std::expected<Json, std::string> answer_json(const http::Answer& answer);

template <typename Reader>
auto read_answer(const http::Answer& answer, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const Json&>()))::value_type, std::string> {
    auto value = answer_json(answer);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = reader(*value);
    if (!record) return std::unexpected("Failed to read JSON: " + record.error());
    return std::move(*record);
}

}  // namespace brelin::api
