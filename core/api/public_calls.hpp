#pragma once
// The server calls of the public gallery: a page of the listing (paged by the server, or here when the server
// cannot), every public app, one app's page to open, its information and its thumbnail.
//
// The calls that return a value block on their client (core/api/api_client.hpp): run them on the pool for
// blocking work. `get_public_app_thumb` is awaited instead, so a gallery asking for dozens of pictures at
// once holds no thread per picture. A failed call gives the text of error rule B (a 401 also marks the
// session expired). An owner goes into a path as one percent-encoded segment; "", "." and ".." fail with
// "That name cannot be part of a server address." before anything is sent. Thread-safe as the client is.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/public_app.hpp"
#include "store/records.hpp"

namespace brelin::api {

// The most of the whole gallery's list that is read.
inline constexpr std::size_t kMaxPublicListBytes = 64 * 1024 * 1024;
// The most of one public app's page, and of one thumbnail, that is read.
inline constexpr std::size_t kMaxPublicPageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxThumbAnswerBytes = 8 * 1024 * 1024;

// GET "/v1/public/apps": every public app, in the server's order.
std::expected<std::vector<PublicApp>, std::string> fetch_all_public_apps(ApiClient& client);

// One page of the gallery. A server that pages its gallery (`public_pages`) answers GET "/v1/public/apps"
// with the query (`public_apps_target`); for any other the whole list is fetched and paged by
// `page_public_apps`.
std::expected<PublicPage, std::string> fetch_public_apps(ApiClient& client, const PublicQuery& query);

// "/v1/public/apps?limit=…" and the query's other non-empty members, form-encoded, in their fixed order.
std::string public_apps_target(const PublicQuery& query);

// The local listing of a server that cannot page: the counts and designs of all apps, then the apps the
// query keeps (its owner, category, design and words), in the gallery order of its `sort`, cut to the page
// that starts at the decimal `cursor`.
PublicPage page_public_apps(std::vector<PublicApp> apps, const PublicQuery& query);

// Whether `a` comes before `b` in the gallery order of `sort` ("name", "rating", "ratings", else by update).
bool public_app_before(const PublicApp& a, const PublicApp& b, std::string_view sort);

// GET "/v1/public/apps/<owner>/<id>": the public app as a library app to open; none for 404 (no longer
// public).
std::expected<std::optional<CachedApp>, std::string> get_public_app(ApiClient& client, std::string_view owner,
                                                                    std::int64_t id);

// The public app `id` of `owner`: GET "/v1/public/apps/<owner>/<id>/info" when the server pages its gallery
// (none for 404), else the first app of the whole list with that owner and id (none when there is none).
std::expected<std::optional<PublicApp>, std::string> get_public_app_info(ApiClient& client,
                                                                         std::string_view owner,
                                                                         std::int64_t id);

// GET "/v1/public/apps/<owner>/<id>/thumb", sent also without a session: the body as text; none for 404
// (the app has no picture).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_public_app_thumb(
    std::shared_ptr<ApiClient> client, std::string owner, std::int64_t id);

}  // namespace brelin::api
