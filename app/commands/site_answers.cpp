/*
 * Builds the JSON object of one published page, its members inserted in a fixed order that the
 * ordered JSON type keeps.
 */
#include "app/commands/site_answers.hpp"

#include <nlohmann/json.hpp>

namespace brelin {

OrderedJson site_page_json(const api::SitePage& page) {
    OrderedJson out = OrderedJson::object();
    out["slug"] = page.slug;
    out["title"] = page.title;
    out["published_at"] = page.published_at;
    out["url"] = text_or_null(page.url);
    // The key is written in both cases, so a reader can count on it.
    if (page.gun) {
        OrderedJson space = OrderedJson::object();
        space["owner"] = page.gun->owner;
        space["uid"] = page.gun->uid;
        out["gun"] = std::move(space);
    } else {
        out["gun"] = nullptr;
    }
    return out;
}

}  // namespace brelin
