/*
 * Reads public app listings and ratings from JSON into records and works out the page size for a
 * query. A page reads its apps through public_app_from_json, so the field rules for an app are
 * kept in one place. Nothing here sends a request or keeps state.
 */
#include "core/api/public_app.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"

namespace brelin::api {

std::expected<PublicApp, std::string> public_app_from_json(const Json& value) {
    // The reads below refer to these keys by position: 7 is created_at, 10 is thumb_rev. Add a new
    // key at the end, or renumber every read after it.
    RecordReader r(value, "PublicApp",
                   {"owner", "owner_name", "mine", "id", "title", "prompt", "updated", "created_at", "rating",
                    "ratings", "thumb_rev", "thumb", "category", "design_system", "description"});
    PublicApp app;
    r.required(0, app.owner, read_text);
    r.required(1, app.owner_name, read_text);
    r.defaulted(2, app.mine, read_bool);
    r.required(3, app.id, read_i64);
    r.required(4, app.title, read_text);
    r.required(5, app.prompt, read_text);
    r.required(6, app.updated, read_i64);
    r.defaulted(7, app.created_at, read_i64);
    r.defaulted(8, app.rating, read_f64);
    r.defaulted(9, app.ratings, read_i64);
    r.optional_or_none(10, app.thumb_rev, read_text);
    r.optional_or_none(11, app.thumb, read_text);
    r.optional_or_none(12, app.category, read_text);
    r.optional_or_none(13, app.design_system, read_text);
    r.optional_or_none(14, app.description, read_text);
    return r.finish(std::move(app));
}

std::expected<PublicPage, std::string> public_page_from_json(const Json& value) {
    RecordReader r(value, "PublicPage", {"apps", "next", "total", "all", "mine", "designs"});
    PublicPage page;
    r.required(0, page.apps, [](const Json& v) { return read_list(v, public_app_from_json); });
    r.optional_or_none(1, page.next, read_text);
    r.required(2, page.total, read_u64);
    r.required(3, page.all, read_u64);
    r.required(4, page.mine, read_u64);
    r.required(5, page.designs, [](const Json& v) { return read_list(v, read_text); });
    return r.finish(std::move(page));
}

// Keeps the size within 1 to 100: no limit gives 100, 0 gives 1, 30 stays 30 and 250 becomes 100.
// The minimum is taken in 64 bits before the cast, so a huge limit can't be cut down to a wrong
// small number where size_t is narrower.
std::size_t public_page_size(const PublicQuery& query) {
    if (!query.limit) return 100;
    if (*query.limit == 0) return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*query.limit, 100));
}

std::expected<AppRating, std::string> app_rating_from_json(const Json& value) {
    RecordReader r(value, "AppRating", {"user_id", "user_name", "stars", "comment", "updated", "mine"});
    AppRating rating;
    // user_id is read as defaulted while user_name is required, so a rating can be accepted
    // without an id; don't count on user_id being filled.
    r.defaulted(0, rating.user_id, read_text);
    r.required(1, rating.user_name, read_text);
    r.required(2, rating.stars, read_i64);
    r.defaulted(3, rating.comment, read_text);
    r.required(4, rating.updated, read_i64);
    r.defaulted(5, rating.mine, read_bool);
    return r.finish(std::move(rating));
}

}  // namespace brelin::api
