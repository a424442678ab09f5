/*
 * Reads and changes what people say about a public app, and records agreement to the terms. The
 * calls that send a body build it with `json_call`; removing a rating needs none. Failures take
 * two ways: the rating calls pass theirs to `mark_unauthorized`, while a report or an agreement
 * goes through `refusal_text`, which for chosen statuses prefers the server's own words.
 */
#include "core/api/rating_calls.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/record_reader.hpp"
#include "core/api/shared_calls.hpp"

namespace brelin::api {
namespace {

// `suffix` brings its own leading slash. An owner that is refused ends the call here, before a
// request exists.
std::expected<std::string, std::string> app_path(std::string_view owner, std::int64_t id,
                                                 std::string_view suffix) {
    auto segment = address_segment(owner);
    if (!segment) return std::unexpected(std::move(segment.error()));
    return fmt::format("/v1/public/apps/{}/{}{}", *segment, id, suffix);
}

// The body is turned into text here, so changing `body` afterwards has no effect on the call.
Call json_call(std::string method, std::string path, const Json& body) {
    Call call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.json_body = to_json_text(body);
    call.bearer = true;
    return call;
}

bool status_in(const Failure& failure, std::initializer_list<int> statuses) {
    // A failure without a status is in no list, so `refusal_text` hands it to `mark_unauthorized`.
    if (!failure.status) return false;
    for (int status : statuses)
        if (*failure.status == status) return true;
    return false;
}

// For a refusal of the listed statuses: the server's words trimmed, or `fallback` without any; else rule B.
std::string refusal_text(ApiClient& client, const Failure& failure, std::initializer_list<int> statuses,
                         std::string_view fallback) {
    if (!status_in(failure, statuses)) return client.mark_unauthorized(failure);
    const std::string_view words = trim_white(failure.text);
    // A text that was cut is dropped even when it has words, so nobody is shown half a sentence. A
    // 404 with " Gone. " gives "Gone."; one with only blanks gives the fallback.
    if (words.empty() || failure.text_cut) return std::string(fallback);
    return std::string(words);
}

}  // namespace

// The `extern` declarations in the header make these visible to other files; without that include
// a `const` here would be local and its users would not link.
const std::string_view kNoLongerPublicText = "That app is no longer public.";
const std::string_view kTermsChangedText = "The terms have changed since. Read them again to agree.";

std::expected<std::vector<AppRating>, std::string> get_app_ratings(ApiClient& client, std::string_view owner,
                                                                   std::int64_t id) {
    auto path = app_path(owner, id, "/ratings");
    if (!path) return std::unexpected(std::move(path.error()));
    auto answer = client.send(bearer_get(std::move(*path), kMaxErrorTextBytes + 1));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    // One rating that cannot be read fails the whole list: `read_list` stops at the first error.
    return read_answer(*answer, [](const Json& value) { return read_list(value, app_rating_from_json); });
}

std::expected<void, std::string> put_app_rating(ApiClient& client, std::string_view owner, std::int64_t id,
                                                std::int64_t stars, std::string_view comment) {
    auto path = app_path(owner, id, "/ratings");
    if (!path) return std::unexpected(std::move(path.error()));
    Call call;
    // Zero stars means removal, and `comment` is then ignored.
    if (stars == 0) {
        call.method = "DELETE";
        call.path = std::move(*path);
        call.bearer = true;
    } else {
        Json body = Json::object();
        body["stars"] = stars;
        body["comment"] = std::string(comment);
        call = json_call("PUT", std::move(*path), body);
    }
    auto answer = client.send(call);
    if (!answer) {
        // Removing twice thus succeeds both times. With stars set, 404 stays a failure.
        if (stars == 0 && answer.error().status == 404) return {};
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    return {};
}

std::expected<void, std::string> post_app_report(ApiClient& client, std::string_view owner, std::int64_t id,
                                                 std::string_view reason, std::string_view message,
                                                 std::string_view user_id) {
    auto path = app_path(owner, id, "/report");
    if (!path) return std::unexpected(std::move(path.error()));
    Json body = Json::object();
    body["reason"] = std::string(reason);
    body["message"] = std::string(message);
    // The key is left out, not sent empty, when the report is about the app itself.
    if (!user_id.empty()) body["user_id"] = std::string(user_id);
    Call call = json_call("POST", std::move(*path), body);
    auto answer = client.send(call);
    if (!answer)
        return std::unexpected(refusal_text(client, answer.error(), {400, 404, 422}, kNoLongerPublicText));
    return {};
}

std::expected<void, std::string> put_terms_agreement(ApiClient& client) {
    auto terms = get_terms_state(client);
    if (!terms) return std::unexpected(std::move(terms.error()));
    // Two levels are told apart: the error above is a failed question, an empty value a server
    // without terms.
    if (!*terms) return {};
    Json body = Json::object();
    // The version comes from the answer just fetched. If the server refuses it with 409 and no
    // words, the person reads `kTermsChangedText`.
    body["version"] = (*terms)->current;
    Call call = json_call("PUT", "/v1/account/terms", body);
    auto answer = client.send(call);
    if (!answer)
        return std::unexpected(refusal_text(client, answer.error(), {400, 409, 422}, kTermsChangedText));
    return {};
}

}  // namespace brelin::api
