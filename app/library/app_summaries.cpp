/*
 * Turns app records into the JSON the library lists read, and fetches the records with a second
 * way to get them when the brief listing fails.
 */
#include "app/library/app_summaries.hpp"

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

// Keeps the key in the record with null as its value, so readers find the same keys for each app.
OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson app_summary_json(const AppSummary& app) {
    OrderedJson out = OrderedJson::object();
    out["id"] = app.id;
    out["title"] = app.title;
    out["prompt"] = app.prompt;
    out["use_count"] = app.use_count;
    out["created_at"] = app.created_at;
    out["last_used_at"] = app.last_used_at;
    out["language"] = text_or_null(app.language);
    out["public"] = app.public_;
    out["downloaded"] = app.downloaded;
    out["category"] = text_or_null(app.category);
    out["design_system"] = text_or_null(app.design_system);
    out["completed"] = app.completed;
    return out;
}

OrderedJson app_summaries_json(const std::vector<AppSummary>& apps) {
    OrderedJson out = OrderedJson::array();
    for (const AppSummary& app : apps) out.push_back(app_summary_json(app));
    return out;
}

StoreResult<std::vector<AppSummary>> briefs_with_fallback(Store& store, std::int64_t limit) {
    auto briefs = store.app_briefs(limit);
    if (briefs) return briefs;
    auto all = store.list_apps();
    if (!all) return all;
    // list_apps takes no limit, so the cut happens here: 5 apps with a limit of 2 keep the first
    // 2. The sign is tested first because a cast of -1 to size_t gives a huge number; a negative
    // limit leaves the list whole.
    if (limit >= 0 && all->size() > static_cast<std::size_t>(limit))
        all->resize(static_cast<std::size_t>(limit));
    return all;
}

}  // namespace brelin
