#pragma once
// The server calls of the gallery's ratings, reports and terms of use: the ratings of a public app, setting
// or removing the person's own, reporting an app or a comment on it, and agreeing to the current terms.
//
// Each blocks its thread for its exchanges (core/api/api_client.hpp): run them on the pool for blocking work.
// What a rating, a report or an agreement may hold is the server's to judge: the values go as they are. An
// owner goes into a path as one percent-encoded segment ("", "." and ".." are refused before anything is
// sent). Thread-safe as the client is.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/public_app.hpp"

namespace brelin::api {

// "That app is no longer public."
extern const std::string_view kNoLongerPublicText;
// "The terms have changed since. Read them again to agree."
extern const std::string_view kTermsChangedText;

// GET "/v1/public/apps/<owner>/<id>/ratings": the ratings in the server's order. Failures by rule B.
std::expected<std::vector<AppRating>, std::string> get_app_ratings(ApiClient& client, std::string_view owner,
                                                                   std::int64_t id);

// Stars not 0: PUT the ratings path with {"stars", "comment"}. Stars 0: DELETE it, 404 counting as done
// (there was nothing to remove). Failures by rule B.
std::expected<void, std::string> put_app_rating(ApiClient& client, std::string_view owner, std::int64_t id,
                                                std::int64_t stars, std::string_view comment);

// POST "/v1/public/apps/<owner>/<id>/report" with {"reason", "message"} and "user_id" when `user_id` is not
// empty (a reported comment's author). 400, 404 and 422 give the answer's text trimmed, or
// kNoLongerPublicText when that is blank; other failures by rule B.
std::expected<void, std::string> post_app_report(ApiClient& client, std::string_view owner, std::int64_t id,
                                                 std::string_view reason, std::string_view message,
                                                 std::string_view user_id);

// Agrees to the version of the terms the server names as current now: `get_terms_state` (its failure as it
// is; none, a server without terms, is done with nothing sent), then PUT "/v1/account/terms" with
// {"version"}. 400, 409 and 422 give the answer's text trimmed, or kTermsChangedText when that is blank;
// other failures by rule B.
std::expected<void, std::string> put_terms_agreement(ApiClient& client);

}  // namespace brelin::api
