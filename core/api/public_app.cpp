#include "core/api/public_app.hpp"

#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"

namespace brelin::api {

std::expected<PublicApp, std::string> public_app_from_json(const Json& value) {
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

}  // namespace brelin::api
