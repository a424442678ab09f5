#pragma once
// The server calls of the public gallery that the library uses: every public app, and the information on one.
// Each blocks on its client (core/api/api_client.hpp): run it on the pool for blocking work. A failed call
// gives the text of error rule B (a 401 also marks the session expired). Thread-safe as the client is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/public_app.hpp"

namespace brelin::api {

// The most of the whole gallery's list that is read.
inline constexpr std::size_t kMaxPublicListBytes = 64 * 1024 * 1024;

// GET "/v1/public/apps": every public app, in the server's order.
std::expected<std::vector<PublicApp>, std::string> fetch_all_public_apps(ApiClient& client);

// The public app `id` of `owner`: GET "/v1/public/apps/<owner>/<id>/info" when the server pages its gallery
// (none for 404), else the first app of the whole list with that owner and id (none when there is none).
// The owner is percent-encoded in the path, so it names one path segment whatever it holds.
std::expected<std::optional<PublicApp>, std::string> get_public_app_info(ApiClient& client,
                                                                         std::string_view owner,
                                                                         std::int64_t id);

}  // namespace brelin::api
