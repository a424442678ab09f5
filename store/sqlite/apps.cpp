// Saving, reading and listing apps.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/search_text.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/versions.hpp"
#include "store/sqlite/word_index.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

constexpr std::int64_t kMaxPage = 1000;
constexpr std::size_t kMaxIdsAtOnce = 500;
constexpr std::string_view kDefaultOrder = "last_used_at DESC";

constexpr std::string_view kInsertApp =
    "INSERT INTO apps(owner, prompt, prompt_norm, title, html, provider, model, created_at, updated_at, "
    "last_used_at, "
    "use_count, language) VALUES (owner(), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7, 1, ?8)";
constexpr std::string_view kLivePrompt =
    "SELECT prompt FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kRefineApp =
    "UPDATE apps SET prompt = ?2, prompt_norm = ?3, html = ?4, updated_at = ?5, last_used_at = ?5 "
    "WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kLiveState =
    "SELECT prompt, title, html FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kEditApp =
    "UPDATE apps SET prompt = ?2, prompt_norm = ?3, html = ?4, title = coalesce(?5, title), updated_at = ?6, "
    "last_used_at = ?6 WHERE id = ?1";
constexpr std::string_view kSetPrompt =
    "UPDATE apps SET prompt = ?2, prompt_norm = ?3, title = ?4, updated_at = ?5, last_used_at = ?5 "
    "WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kSetTitle =
    "UPDATE apps SET title = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kTouch =
    "UPDATE apps SET last_used_at = ?2, use_count = use_count + 1 WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kFindByHtml =
    "SELECT id FROM apps WHERE html = ?1 AND owner = owner() AND deleted_at IS NULL LIMIT 1";
constexpr std::string_view kAppIsLive =
    "SELECT count(*) > 0 FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kClearWindows = "DELETE FROM app_windows WHERE app_id = ?1";
constexpr std::string_view kAddWindow =
    "INSERT INTO app_windows(app_id, idx, title, html) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSetLayout = "UPDATE apps SET layout = ?2 WHERE id = ?1 AND owner = owner()";

constexpr std::string_view kCurrentApp =
    "SELECT a.title, a.prompt, a.html, coalesce((SELECT max(version) FROM app_versions WHERE app_id = a.id "
    "AND "
    "deleted_at IS NULL), 0) FROM apps a WHERE a.id = ?1 AND a.owner = owner() AND a.deleted_at IS NULL";
constexpr std::string_view kAppVersion =
    "SELECT title, prompt, html, version FROM app_versions WHERE app_id = ?1 AND version = ?2 AND deleted_at "
    "IS NULL "
    "AND EXISTS (SELECT 1 FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL)";
constexpr std::string_view kGetApp =
    "SELECT title, html FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kMeta = "SELECT title, prompt FROM apps WHERE id = ?1 AND owner = owner()";
// Lists read the owner's live apps through `apps_live`, which holds every column they filter, sort or show
// except the request text: a row's page (and the columns stored after it) is never read. The request text
// is read from the row itself, where it comes before the page.
constexpr std::string_view kCountLive =
    "SELECT count(*) FROM apps INDEXED BY apps_counted WHERE owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kListApps =
    "SELECT id, title, prompt, use_count, created_at, last_used_at, language, public, provider = 'shared', "
    "category, design_system, completed FROM apps INDEXED BY apps_live "
    "WHERE owner = owner() AND deleted_at IS NULL ORDER BY last_used_at DESC, id DESC";
constexpr std::string_view kAppBriefs =
    "SELECT id, title, substr(prompt, 1, instr(prompt || ' \u2192 ', ' \u2192 ') - 1), use_count, "
    "created_at, last_used_at, language, public, provider = 'shared', category, design_system, completed "
    "FROM apps INDEXED BY apps_live WHERE owner = owner() AND deleted_at IS NULL "
    "ORDER BY last_used_at DESC, id DESC LIMIT ?1";
// One page of apps. The page's rows are chosen from an index alone unless a search reads the rows it holds
// to its rule ({5}: `apps_listed`, in the order of the default sort, or `apps_live`); the first requests
// of only the rows on the page are then read from their rows (SQLite reads no computed value back from an
// index). A search also counts its matches in the same pass ({4}: ", count(*) OVER () AS total"; {6}:
// ", total"), so that no row is held to the rule twice.
constexpr std::string_view kPageOfApps =
    "WITH page AS MATERIALIZED (SELECT id, title, use_count, created_at, last_used_at, language, public, "
    "provider, category, design_system, completed{4} FROM apps INDEXED BY {5} WHERE {0} ORDER BY {1} "
    "LIMIT {2} OFFSET {3}) "
    "SELECT id, title, (SELECT substr(a.prompt, 1, instr(a.prompt || ' \u2192 ', ' \u2192 ') - 1) FROM apps "
    "a "
    "WHERE a.id = page.id), use_count, created_at, last_used_at, language, public, provider = 'shared', "
    "category, design_system, completed{6} FROM page ORDER BY {1}";
// One page of the few apps the index of words gave: they are found in `apps_found` by their ids ({0} holds
// them, as a JSON array), and only what their order needs ({4}: ", title" when they are sorted by name) is
// kept of each while they are sorted and counted; the rest of the page's rows is then read from
// `apps_found` too (`shown`, whose columns are named apart so that the order names the page's).
constexpr std::string_view kPageOfFound =
    "WITH page AS MATERIALIZED (SELECT id, provider, last_used_at, created_at, use_count{4}, "
    "count(*) OVER () AS total FROM apps INDEXED BY apps_found WHERE {0} ORDER BY {1} LIMIT {2} OFFSET {3}) "
    "SELECT id, shown.name, (SELECT substr(a.prompt, 1, instr(a.prompt || ' \u2192 ', ' \u2192 ') - 1) "
    "FROM apps a WHERE a.id = page.id), use_count, created_at, last_used_at, shown.lang, shown.shared, "
    "provider = 'shared', shown.kind, shown.look, shown.done, total FROM page "
    "JOIN (SELECT id AS app, title AS name, language AS lang, public AS shared, category AS kind, "
    "design_system AS look, completed AS done FROM apps INDEXED BY apps_found "
    "WHERE owner = owner() AND deleted_at IS NULL) AS shown ON shown.app = page.id ORDER BY {1}";
constexpr std::string_view kAppInfos =
    "SELECT a.id, a.title, a.prompt, length(CAST(a.html AS BLOB)), a.use_count, a.created_at, a.updated_at, "
    "a.last_used_at, (SELECT count(*) FROM app_versions v WHERE v.app_id = a.id AND v.deleted_at IS NULL) "
    "FROM apps a "
    "WHERE a.owner = owner() AND a.deleted_at IS NULL AND (?1 = '' OR instr(lower(a.title || ' ' || "
    "a.prompt), "
    "lower(?1)) > 0) ORDER BY a.updated_at DESC, a.id DESC LIMIT ?2";
// Whether every live app is the owner's: the index of words holds every owner's.
constexpr std::string_view kOneOwner =
    "SELECT (SELECT min(owner) FROM apps INDEXED BY apps_counted WHERE deleted_at IS NULL) IS owner() AND "
    "(SELECT max(owner) FROM apps INDEXED BY apps_counted WHERE deleted_at IS NULL) IS owner()";
// A search word is held to the rule instead of being looked up when it is part of more different words than
// a quarter of the apps (reading a word's apps costs about a quarter of holding an app to the rule; a
// common word's apps take up to one row per 4,096 apps), and at least 400.
constexpr std::int64_t kFewestWordsLookedUp = 400;
constexpr std::int64_t kAppsPerWord = 4;
// What looking up one found app by its id costs, in apps walked in an index.
constexpr double kSeekCost = 10;
// Stale apps a search reads into the index of words itself; past this the index is being built behind the
// window (build_search_index) and the search holds every word to the rule.
constexpr std::int64_t kStaleReadBySearch = 2000;
constexpr std::string_view kCategories = "SELECT id FROM categories ORDER BY id = 'other', position, id";
// The values of a card's stamp, taken from `apps_live`; the stamp's text is put together here rather than in
// SQL, where every number would become a text of its own.
constexpr std::string_view kAppRevs =
    "SELECT id, title, length(prompt), updated_at, use_count, last_used_at, public, category, design_system, "
    "provider, language, completed FROM apps INDEXED BY apps_live WHERE owner = owner() AND deleted_at IS "
    "NULL "
    "ORDER BY last_used_at DESC, id DESC";

// A search word as has_words takes it: lower-cased, or with ASCII letters lowered when it is not valid UTF-8
// (as LIKE, which ignores the case of ASCII letters only, compared it).
std::string search_word(const std::string& word) {
    if (auto lowered = unicode_lower(word)) return std::move(*lowered);
    std::string lossy = utf8_lossy(word);
    for (char& ch : lossy) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return lossy;
}

std::string chain_with(const std::string& chain, std::string_view request) {
    return chain + std::string(kChainJoint) + std::string(trim_white(request));
}

}  // namespace

// Texts of apps are stored as valid UTF-8 (bad bytes become U+FFFD), as the rows are read and searched.
StoreResult<std::int64_t> SqliteStore::insert_app(const std::string& prompt_bytes,
                                                  const std::string& title_bytes,
                                                  const std::string& html_bytes, const std::string& provider,
                                                  const std::string& model, const std::string& language) {
    const std::string prompt = utf8_lossy(prompt_bytes);
    const std::string title = utf8_lossy(title_bytes);
    const std::string html = utf8_lossy(html_bytes);
    auto conn = lock_store_for_owner();
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    auto inserted =
        conn->execute(kInsertApp, {prompt, normalize_prompt(prompt), title, html, provider, model, now_secs(),
                                   language.empty() ? SqlValue() : SqlValue(language)});
    if (!inserted) return std::unexpected(inserted.error());
    const std::int64_t id = conn->last_insert_rowid();
    if (auto ok = record_version(*conn, id, "created", prompt, provider, model, std::nullopt); !ok) {
        return std::unexpected(ok.error());
    }
    TRY(tx.commit());
    return id;
}

StoreResult<void> SqliteStore::update_app(std::int64_t app_id, const std::string& request_bytes,
                                          const std::string& html_bytes, const std::string& provider,
                                          const std::string& model) {
    const std::string request = utf8_lossy(request_bytes);
    const std::string html = utf8_lossy(html_bytes);
    auto conn = lock_store_for_owner();
    if (auto ok = ensure_editable(*conn, app_id); !ok) return ok;
    auto row = TRY(conn->query_row(kLivePrompt, {app_id}));
    auto old = TRY(col_text(row, 0));
    const std::string chain = chain_with(old, request);
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    if (auto ok = conn->execute(kRefineApp, {app_id, chain, normalize_prompt(chain), html, now_secs()});
        !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok =
            record_version(*conn, app_id, "refined", trim_white(request), provider, model, std::nullopt);
        !ok) {
        return ok;
    }
    return tx.commit();
}

StoreResult<std::optional<bool>> SqliteStore::edit_app(std::int64_t app_id, const std::string& request_bytes,
                                                       const std::string& html_bytes,
                                                       const std::optional<std::string>& title_bytes) {
    const std::string request = utf8_lossy(request_bytes);
    const std::string html = utf8_lossy(html_bytes);
    const std::optional<std::string> title =
        title_bytes ? std::optional<std::string>(utf8_lossy(*title_bytes)) : std::nullopt;
    auto conn = lock_store_for_owner();
    auto row = TRY(conn->query_opt(kLiveState, {app_id}));
    if (!row) return std::optional<bool>();
    TRY(ensure_editable(*conn, app_id));
    auto old_prompt = col_text(*row, 0);
    auto old_title = col_text(*row, 1);
    auto old_html = col_text(*row, 2);
    if (!old_prompt) return std::unexpected(old_prompt.error());
    if (!old_title) return std::unexpected(old_title.error());
    if (!old_html) return std::unexpected(old_html.error());
    if (html == *old_html && (!title || *title == *old_title)) return std::optional<bool>(false);
    const std::string chain = chain_with(*old_prompt, request);
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    if (auto ok = conn->execute(kEditApp, {app_id, chain, normalize_prompt(chain), html, title, now_secs()});
        !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = record_version(*conn, app_id, "edited", trim_white(request), "editor", "", std::nullopt);
        !ok) {
        return std::unexpected(ok.error());
    }
    TRY(tx.commit());
    return std::optional<bool>(true);
}

StoreResult<void> SqliteStore::set_prompt(std::int64_t app_id, const std::string& prompt_bytes,
                                          const std::string& title_bytes) {
    const std::string prompt = utf8_lossy(prompt_bytes);
    const std::string title = utf8_lossy(title_bytes);
    TRY(lock_store_for_owner()->execute(kSetPrompt,
                                        {app_id, prompt, normalize_prompt(prompt), title, now_secs()}));
    return {};
}

StoreResult<bool> SqliteStore::set_app_title(std::int64_t app_id, const std::string& title) {
    auto n = TRY(lock_store_for_owner()->execute(kSetTitle, {app_id, utf8_lossy(title)}));
    return n > 0;
}

StoreResult<void> SqliteStore::touch(std::int64_t app_id) {
    TRY(lock_store_for_owner()->execute(kTouch, {app_id, now_secs()}));
    return {};
}

StoreResult<std::optional<std::int64_t>> SqliteStore::find_by_html(const std::string& html) {
    auto row = TRY(lock_store_for_owner()->query_opt(kFindByHtml, {utf8_lossy(html)}));
    if (!row) return std::optional<std::int64_t>();
    auto id = TRY(col_int(*row, 0));
    return std::optional<std::int64_t>(id);
}

StoreResult<void> SqliteStore::set_windows(std::int64_t app_id, const Windows& windows) {
    auto conn = lock_store_for_owner();
    auto live = TRY(conn->first_int(kAppIsLive, {app_id}));
    if (live == 0) return {};
    auto stored = TRY(load_windows(*conn, app_id));
    if (same_screen(stored, windows)) return {};

    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    TRY(conn->execute(kClearWindows, {app_id}));
    std::int64_t idx = 1;
    for (const Window& w : windows.extra) {
        TRY(conn->execute(kAddWindow, {app_id, idx++, w.title, w.html}));
    }
    SqlValue layout;
    if (!windows.extra.empty())
        layout = SqlValue(screen_layout_json(windows).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace));
    TRY(conn->execute(kSetLayout, {app_id, layout}));
    return tx.commit();
}

StoreResult<AppContent> SqliteStore::app(std::int64_t app_id, std::optional<std::int64_t> version) {
    auto conn = lock_store_for_owner();
    auto row =
        version ? conn->query_row(kAppVersion, {app_id, *version}) : conn->query_row(kCurrentApp, {app_id});
    if (!row) return std::unexpected(row.error());
    AppContent out;
    auto title = col_text(*row, 0);
    auto prompt = col_text(*row, 1);
    auto html = col_text(*row, 2);
    auto number = col_int(*row, 3);
    if (!title) return std::unexpected(title.error());
    if (!prompt) return std::unexpected(prompt.error());
    if (!html) return std::unexpected(html.error());
    if (!number) return std::unexpected(number.error());
    return AppContent{std::move(*title), std::move(*prompt), std::move(*html), *number};
}

StoreResult<CachedApp> SqliteStore::get(std::int64_t app_id) {
    auto conn = lock_store_for_owner();
    auto row = TRY(conn->query_row(kGetApp, {app_id}));
    auto title = TRY(col_text(row, 0));
    auto html = TRY(col_text(row, 1));
    auto windows = TRY(load_windows(*conn, app_id));
    return CachedApp{app_id, std::move(title), std::move(html), std::move(windows)};
}

StoreResult<AppMeta> SqliteStore::meta(std::int64_t app_id) {
    auto row = TRY(lock_store_for_owner()->query_row(kMeta, {app_id}));
    auto title = TRY(col_text(row, 0));
    auto prompt = TRY(col_text(row, 1));
    return AppMeta{std::move(title), std::move(prompt)};
}

StoreResult<AppsPage> SqliteStore::apps_page(const AppsQuery& query) {
    // Search words only ever reach a statement as bound parameters.
    std::vector<std::string> lowered;
    for (const std::string& word : split_white(query.q)) {
        lowered.push_back(search_word(word));
        as_like_reads(lowered.back());
    }
    std::string filters;
    Params params;
    if (query.category == "other") {
        filters +=
            " AND (category IS NULL OR category = 'other' OR category NOT IN (SELECT id FROM categories))";
    } else if (!query.category.empty()) {
        params.emplace_back(query.category);
        filters += fmt::format(" AND category = ?{}", params.size());
    }
    if (query.kind == "downloaded") {
        filters += " AND coalesce(provider = 'shared', 0) = 1";
    } else if (query.kind == "mine") {
        filters += " AND coalesce(provider = 'shared', 0) = 0";
    }
    std::string_view order = query.sort == "newest" ? "created_at DESC"
                             : query.sort == "used" ? "use_count DESC, last_used_at DESC"
                             : query.sort == "name" ? "title COLLATE NOCASE"
                                                    : kDefaultOrder;
    const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kMaxPage), 1, kMaxPage);
    const std::int64_t offset = std::max<std::int64_t>(query.offset, 0);
    const std::string full_order = fmt::format("coalesce(provider = 'shared', 0), {}, id DESC", order);
    std::string condition = "owner = owner() AND deleted_at IS NULL" + filters;

    auto conn = lock_store_for_owner();
    AppsPage page;
    page.all = TRY(conn->first_int(kCountLive));

    // Every word must be a lower-cased substring of the title and request. The index of words gives the apps
    // holding a word exactly; a word found in too many words to look up is held to the rule (has_words
    // lowers the title and request once for all such words; see sqlite_store.cpp).
    std::optional<AppSet> found;
    std::string held_to_rule;
    // While the index is built behind the window (a whole library stale), every word is held to the rule.
    bool indexed = true;
    if (!lowered.empty()) {
        if (TRY(stale_word_apps(*conn, kStaleReadBySearch + 1)) <= kStaleReadBySearch) {
            TRY(refresh_word_index(*conn));
        } else {
            indexed = false;
        }
    }
    const auto most_words = static_cast<std::size_t>(std::max(kFewestWordsLookedUp, page.all / kAppsPerWord));
    for (std::string& word : lowered) {
        if (found && found->size() == 0) break;
        std::optional<AppSet> apps;
        if (indexed) apps = TRY(apps_with_word(*conn, *shared_->word_list, word, most_words));
        if (!apps) {
            params.emplace_back(std::move(word));
            held_to_rule += fmt::format(", ?{}", params.size());
        } else if (!found) {
            found = std::move(*apps);
        } else {
            found->keep_common(*apps);
        }
    }
    std::optional<FoundApps> found_scope;
    if (found) found_scope.emplace(*found);

    // How the page is chosen: by the ids found, looked up one by one in `apps_found` (with the count of
    // those that pass the filters), or by walking the apps in the page's order and asking found_app(id),
    // which stops once the page is full; the index's count is then the total unless the filters, or other
    // owners' apps, leave some out.
    // A word held to the rule narrows what the index found; the apps found are still looked up by id when
    // that is cheaper than walking every app.
    enum class Way { listing, by_ids, walking, by_rule };
    Way way = Way::listing;
    bool found_is_total = false;
    if (!held_to_rule.empty()) way = Way::by_rule;
    if (found) {
        const std::int64_t hits = found->size();
        found_is_total = way != Way::by_rule && filters.empty() && TRY(conn->first_int(kOneOwner)) == 1;
        const bool walk_stops_early = found_is_total && order == kDefaultOrder;
        const double walked =
            walk_stops_early && hits > 0
                ? std::min<double>(page.all, static_cast<double>(offset + limit) * page.all / hits)
                : page.all;
        if (walked < kSeekCost * hits) {
            if (way != Way::by_rule) way = Way::walking;
            condition += " AND found_app(id)";
        } else {
            way = Way::by_ids;
            std::string ids = "[";
            for (std::int64_t id : found->ids()) ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", id);
            params.emplace_back(ids + "]");
            condition += fmt::format(" AND id IN (SELECT value FROM json_each(?{}))", params.size());
        }
    }
    // Last, so that it runs only for the apps the index let through.
    if (!held_to_rule.empty())
        condition += fmt::format(" AND has_words(title || ' ' || prompt{}) = 1", held_to_rule);
    const bool counted_in_page = way == Way::by_ids || way == Way::by_rule;
    const std::string page_sql =
        way == Way::by_ids ? fmt::format(fmt::runtime(kPageOfFound), condition, full_order, limit, offset,
                                         query.sort == "name" ? ", title" : "")
                           : fmt::format(fmt::runtime(kPageOfApps), condition, full_order, limit, offset,
                                         counted_in_page ? ", count(*) OVER () AS total" : "",
                                         order == kDefaultOrder ? "apps_listed" : "apps_live",
                                         counted_in_page ? ", total" : "");

    std::optional<std::int64_t> total;
    auto read = conn->each_row(page_sql, params, [&](const Row& row) -> StoreResult<void> {
        page.apps.push_back(TRY(app_summary_from_row(row)));
        if (counted_in_page && !total) total = TRY(col_int(row, 12));
        return {};
    });
    if (!read) return std::unexpected(read.error());
    if (total) {
        page.total = *total;
    } else if (counted_in_page) {
        page.total = 0;  // no row, so no count: the offset is past the end, or nothing matched
        if (offset > 0) {
            page.total = TRY(
                conn->first_int("SELECT count(*) FROM apps INDEXED BY apps_live WHERE " + condition, params));
        }
    } else if (found_is_total) {
        page.total = found->size();
    } else if (way == Way::listing && filters.empty()) {
        page.total = page.all;  // the same count as `all`
    } else {
        page.total =
            TRY(conn->first_int("SELECT count(*) FROM apps INDEXED BY apps_live WHERE " + condition, params));
    }
    const std::int64_t next = offset + static_cast<std::int64_t>(page.apps.size());
    if (next < page.total) page.next = next;
    return page;
}

StoreResult<std::vector<AppSummary>> SqliteStore::list_apps() {
    return app_summaries(*lock_store_for_owner(), kListApps, {});
}

StoreResult<std::vector<AppSummary>> SqliteStore::app_briefs(std::int64_t limit) {
    return app_summaries(*lock_store_for_owner(), kAppBriefs, {limit});
}

StoreResult<std::vector<AppInfo>> SqliteStore::app_infos(const std::string& search, std::int64_t limit) {
    auto rows = TRY(lock_store_for_owner()->query(kAppInfos, {trim_white(search), limit}));
    std::vector<AppInfo> out;
    for (const Row& row : rows) {
        AppInfo info;
        std::int64_t* ints[] = {&info.id,         &info.html_bytes,   &info.use_count, &info.created_at,
                                &info.updated_at, &info.last_used_at, &info.versions};
        std::size_t columns[] = {0, 3, 4, 5, 6, 7, 8};
        for (std::size_t k = 0; k < 7; ++k) {
            auto n = TRY(col_int(row, columns[k]));
            *ints[k] = n;
        }
        auto title = col_text(row, 1);
        if (!title) return std::unexpected(title.error());
        auto prompt = col_text(row, 2);
        if (!prompt) return std::unexpected(prompt.error());
        info.title = std::move(*title);
        info.prompt = std::move(*prompt);
        out.push_back(std::move(info));
    }
    return out;
}

StoreResult<std::vector<AppSummary>> SqliteStore::apps_by_ids(const std::vector<std::int64_t>& ids) {
    if (ids.size() > kMaxIdsAtOnce)
        return std::unexpected(StoreError::msg("at most 500 apps can be asked for at once"));
    if (ids.empty()) return std::vector<AppSummary>();
    std::string placeholders;
    Params params;
    for (std::int64_t id : ids) {
        params.emplace_back(id);
        if (!placeholders.empty()) placeholders += ",";
        placeholders += fmt::format("?{}", params.size());
    }
    const std::string sql = fmt::format(
        "SELECT id, title, prompt, use_count, created_at, last_used_at, language, public, provider = "
        "'shared', category, "
        "design_system, completed FROM apps INDEXED BY apps_live WHERE owner = owner() AND deleted_at IS "
        "NULL "
        "AND id IN ({}) "
        "ORDER BY last_used_at DESC, id DESC",
        placeholders);
    return app_summaries(*lock_store_for_owner(), sql, params);
}

StoreResult<std::int64_t> SqliteStore::count_apps() {
    return lock_store_for_owner()->first_int(kCountLive);
}

StoreResult<std::vector<std::string>> SqliteStore::categories() {
    auto rows = TRY(lock_store_for_owner()->query(kCategories));
    std::vector<std::string> out;
    for (const Row& row : rows) {
        auto id = TRY(col_text(row, 0));
        out.push_back(std::move(id));
    }
    return out;
}

StoreResult<std::vector<AppRev>> SqliteStore::app_revs() {
    auto conn = lock_store_for_owner();
    auto stamp = conn->stamp();
    if (!stamp) return std::unexpected(stamp.error());
    auto& last = shared_->last_revs;
    if (last && last->owner == owner_ && last->stamp == *stamp) return last->revs;
    last.reset();
    std::vector<AppRev> out;
    // title|length(prompt)|updated_at|use_count|last_used_at|public|category|design_system|provider|language|
    // completed, with the empty text for a missing value.
    std::string text;
    auto ok = conn->each_row(kAppRevs, {}, [&](const Row& row) -> StoreResult<void> {
        auto id = TRY(col_int(row, 0));
        text.clear();
        for (std::size_t i = 1; i < row.size(); ++i) {
            if (i > 1) text += '|';
            const SqlValue& v = row[i];
            if (const auto* n = v.as_int()) {
                fmt::format_to(std::back_inserter(text), "{}", *n);
            } else if (const auto* t = v.as_text()) {
                text += *t;
            } else if (!v.is_null()) {
                return std::unexpected(StoreError::msg(
                    fmt::format("column {}: expected a text or an integer, found {}", i, v.debug())));
            }
        }
        out.push_back(AppRev{id, fnv1a_hex(text)});
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    std::sort(out.begin(), out.end(), [](const AppRev& a, const AppRev& b) { return a.id < b.id; });
    last = StoreShared::Revs{owner_, *stamp, out};
    return out;
}

}  // namespace brelin
