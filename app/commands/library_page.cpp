/*
 * Turns the library window's JSON query into one page of apps and the page back into JSON. The
 * query is read and clamped first, then goes to the Store's own paging; if that fails, the same
 * query is answered from the whole app list by filtering, sorting and slicing in memory. Nothing
 * is kept between calls, so each page of the fallback lists and sorts the library afresh, and a
 * page follows the last one only through the offset handed out as "next".
 */
#include "app/commands/library_page.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "app/library/app_summaries.hpp"
#include "base/unicode.hpp"
#include "core/api/record_reader.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

// `most` must not be negative: it is cast to unsigned so that the comparison happens before any
// narrowing. A number above it becomes `most` instead of a negative value.
std::int64_t clamp_unsigned(std::uint64_t n, std::int64_t most) {
    return n > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(n);
}

// Text that `unicode_lower` gives no result for is still searched, but with its case kept.
std::string lower(std::string_view text) {
    auto lowered = unicode_lower(text);
    return lowered ? std::move(*lowered) : utf8_lossy(text);
}

// The title as the name sort compares it: each character lower-cased on its own.
std::u32string name_key(std::string_view title) {
    std::u32string key;
    for (char32_t c : utf8_decode(title)) key += lower_char(c);
    return key;
}

// Points into the list returned by `list_apps`, so it must not outlive that list. The name key is
// made once per app, which spares decoding titles at each comparison.
struct Kept {
    const AppSummary* app;
    std::u32string name;  // only for the name sort
};

}  // namespace

std::expected<AppsQuery, std::string> apps_query_from_page(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct AppsQuery"));
    api::RecordReader r(value, "AppsQuery", {"q", "kind", "sort", "limit", "offset", "category"}, false);
    AppsQuery query;
    std::optional<std::string> q, kind, sort, category;
    std::optional<std::uint64_t> limit, offset;
    // The numbers are positions in the key list given to the reader above; reordering that list
    // means renumbering these reads.
    r.optional_or_none(0, q, api::read_text);
    r.optional_or_none(1, kind, api::read_text);
    r.optional_or_none(2, sort, api::read_text);
    r.optional_or_none(3, limit, api::read_u64);
    r.optional_or_none(4, offset, api::read_u64);
    r.optional_or_none(5, category, api::read_text);
    if (auto error = r.error_text()) return std::unexpected(std::move(*error));
    query.q = q.value_or("");
    query.kind = kind.value_or("");
    query.sort = sort.value_or("");
    query.category = category.value_or("");
    if (limit) query.limit = clamp_unsigned(*limit, kMaxAppsPage);
    query.offset = clamp_unsigned(offset.value_or(0), kMaxSigned);
    return query;
}

StoreResult<AppsPage> apps_page_with_fallback(Store& store, const AppsQuery& query) {
    auto page = store.apps_page(query);
    if (page) return page;
    return page_from_all_apps(store, query);
}

StoreResult<AppsPage> page_from_all_apps(Store& store, const AppsQuery& query) {
    auto listed = store.categories();
    // A failed category list doesn't fail the page: `known` stays empty, and each app's own
    // category then counts as listed.
    const std::vector<std::string> categories = listed ? std::move(*listed) : std::vector<std::string>();
    const std::unordered_set<std::string> known(categories.begin(), categories.end());
    auto apps = store.list_apps();
    if (!apps) return std::unexpected(apps.error());

    std::vector<std::string> words;
    for (const std::string& word : split_white(query.q)) words.push_back(lower(word));
    const bool by_name = query.sort == "name";

    std::vector<Kept> kept;
    for (const AppSummary& app : *apps) {
        if (!query.category.empty()) {
            const bool listed_category = app.category && (known.empty() || known.contains(*app.category));
            // With only "work" known, an app in "games" is found under "other"; with `known` empty
            // it is found under "games".
            if (query.category != (listed_category ? *app.category : std::string("other"))) continue;
        }
        if ((query.kind == "mine" && app.downloaded) || (query.kind == "downloaded" && !app.downloaded))
            continue;
        if (!words.empty()) {
            // The space keeps a word from matching across the end of the title and the start of
            // the prompt.
            const std::string text = lower(app.title + " " + app.prompt);
            if (!std::ranges::all_of(words, [&](const std::string& w) { return text.find(w) != text.npos; }))
                continue;
        }
        kept.push_back(Kept{&app, by_name ? name_key(app.title) : std::u32string()});
    }

    // Own apps first; then the chosen order; ties by id, greatest first.
    auto before = [&](const Kept& x, const Kept& y) {
        const AppSummary& a = *x.app;
        const AppSummary& b = *y.app;
        if (a.downloaded != b.downloaded) return !a.downloaded;
        if (query.sort == "newest") {
            if (a.created_at != b.created_at) return a.created_at > b.created_at;
        } else if (query.sort == "used") {
            if (a.use_count != b.use_count) return a.use_count > b.use_count;
            if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
        } else if (by_name) {
            if (x.name != y.name) return x.name < y.name;
        } else if (a.last_used_at != b.last_used_at) {
            // An empty or unknown sort lands here, as last used first.
            return a.last_used_at > b.last_used_at;
        }
        return a.id > b.id;
    };
    std::ranges::stable_sort(kept, before);

    AppsPage page;
    page.total = static_cast<std::int64_t>(kept.size());
    page.all = static_cast<std::int64_t>(apps->size());
    // A limit of 0 becomes 1, and 5000 becomes 1000.
    const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kMaxAppsPage), 1, kMaxAppsPage);
    const std::int64_t offset = std::max<std::int64_t>(query.offset, 0);
    if (offset < page.total) {
        // With 25 apps and a limit of 10, offset 10 ends at 20 and sets next to 20; offset 20 ends
        // at 25 and leaves next unset.
        const std::int64_t end = std::min(page.total, offset + limit);  // offset < total: no overflow
        for (std::int64_t i = offset; i < end; ++i) {
            AppSummary app = *kept[static_cast<std::size_t>(i)].app;
            // Shortened only in the copy, after filtering, so words from later requests still
            // match.
            app.prompt = std::string(first_request(app.prompt));
            page.apps.push_back(std::move(app));
        }
        if (end < page.total) page.next = end;
    }
    return page;
}

OrderedJson apps_page_json(const AppsPage& page) {
    OrderedJson out = OrderedJson::object();
    out["apps"] = app_summaries_json(page.apps);
    out["next"] = page.next ? OrderedJson(*page.next) : OrderedJson(nullptr);
    out["total"] = page.total;
    out["all"] = page.all;
    return out;
}

}  // namespace brelin
