// Listing an app's versions, comparing one with the one before, restoring and stepping through them.

#include <algorithm>
#include <charconv>

#include "base/clock.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/versions.hpp"

namespace brelin {
namespace {

constexpr std::string_view kLiveTitlePrompt =
    "SELECT title, prompt FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kVersionRows =
    "SELECT id, version, kind, request, title, html_bytes, lines_added, lines_removed, coalesce(provider, "
    "''), "
    "coalesce(model, ''), restored_from, created_at FROM app_versions WHERE app_id = ?1 AND deleted_at IS "
    "NULL "
    "ORDER BY version DESC";
constexpr std::string_view kNewestMatch =
    "SELECT max(v.version) FROM app_versions v JOIN apps a ON a.id = v.app_id WHERE v.app_id = ?1 AND "
    "v.deleted_at IS NULL AND v.title = a.title AND v.html = a.html";
constexpr std::string_view kVersionRow =
    "SELECT id FROM app_versions WHERE app_id = ?1 AND version = ?2 AND deleted_at IS NULL AND EXISTS "
    "(SELECT 1 FROM "
    "apps WHERE id = ?1 AND owner = owner())";
constexpr std::string_view kVersionPage =
    "SELECT version, html FROM app_versions WHERE id = ?1 AND app_id = ?2 AND deleted_at IS NULL AND EXISTS "
    "(SELECT 1 "
    "FROM apps WHERE id = ?2 AND owner = owner())";
constexpr std::string_view kPreviousVersion =
    "SELECT version, html FROM app_versions WHERE app_id = ?1 AND version < ?2 AND deleted_at IS NULL ORDER "
    "BY version "
    "DESC LIMIT 1";
constexpr std::string_view kRestorable =
    "SELECT version, title, prompt, html, request, coalesce(provider, ''), coalesce(model, '') FROM "
    "app_versions "
    "WHERE id = ?1 AND app_id = ?2 AND deleted_at IS NULL AND EXISTS (SELECT 1 FROM apps WHERE id = ?2 AND "
    "owner = "
    "owner())";
constexpr std::string_view kRestoreApp =
    "UPDATE apps SET title = ?2, prompt = ?3, prompt_norm = ?4, html = ?5, updated_at = ?6, last_used_at = "
    "?6 "
    "WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kLiveTitleHtml =
    "SELECT title, html FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kStepList =
    "SELECT id, version, title, html FROM app_versions WHERE app_id = ?1 AND deleted_at IS NULL ORDER BY "
    "version";

std::string remembered_key(std::int64_t app_id) {
    return "rev." + std::to_string(app_id);
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

StoreResult<VersionList> SqliteStore::versions(std::int64_t app_id) {
    std::optional<std::int64_t> remembered;
    if (auto value = meta_get(remembered_key(app_id))) remembered = parse_i64(*value);

    auto conn = lock_store_for_owner();
    VersionList list;
    list.app_id = app_id;
    auto app = TRY(conn->query_row(kLiveTitlePrompt, {app_id}));
    list.title = TRY(col_text(app, 0));
    list.prompt = TRY(col_text(app, 1));

    auto rows = TRY(conn->query(kVersionRows, {app_id}));
    for (const Row& row : rows) {
        VersionSummary v;
        v.id = TRY(col_int(row, 0));
        v.version = TRY(col_int(row, 1));
        v.kind = TRY(col_text(row, 2));
        v.request = TRY(col_text(row, 3));
        v.title = TRY(col_text(row, 4));
        v.html_bytes = TRY(col_int(row, 5));
        v.lines_added = TRY(col_int(row, 6));
        v.lines_removed = TRY(col_int(row, 7));
        v.provider = TRY(col_text(row, 8));
        v.model = TRY(col_text(row, 9));
        v.restored_from = TRY(col_opt_int(row, 10));
        v.created_at = TRY(col_int(row, 11));
        list.versions.push_back(std::move(v));
    }
    if (list.versions.empty()) return list;

    std::optional<std::int64_t> current;
    auto newest = TRY(conn->query_row(kNewestMatch, {app_id}));
    current = TRY(col_opt_int(newest, 0));
    if (remembered) {
        bool listed = std::any_of(list.versions.begin(), list.versions.end(),
                                  [&](const VersionSummary& v) { return v.version == *remembered; });
        if (listed && version_matches_app(*conn, app_id, *remembered)) current = remembered;
    }
    auto marked = std::find_if(list.versions.begin(), list.versions.end(),
                               [&](const VersionSummary& v) { return current && v.version == *current; });
    (marked != list.versions.end() ? *marked : list.versions.front()).current = true;
    return list;
}

std::optional<std::int64_t> SqliteStore::version_row(std::int64_t app_id, std::int64_t version) {
    auto row = lock_store_for_owner()->query_opt(kVersionRow, {app_id, version});
    if (!row || !*row) return std::nullopt;
    auto id = col_int(**row, 0);
    if (!id) return std::nullopt;
    return *id;
}

StoreResult<std::optional<VersionDiff>> SqliteStore::version_diff(std::int64_t app_id,
                                                                  std::int64_t version_row_id) {
    auto conn = lock_store_for_owner();
    auto row = TRY(conn->query_opt(kVersionPage, {version_row_id, app_id}));
    if (!row) return std::optional<VersionDiff>();
    VersionDiff diff;
    std::string html;
    diff.version = TRY(col_int(*row, 0));
    html = TRY(col_text(*row, 1));
    auto previous = TRY(conn->query_opt(kPreviousVersion, {app_id, diff.version}));
    std::string previous_html;
    if (previous) {
        std::int64_t against = 0;
        against = TRY(col_int(*previous, 0));
        previous_html = TRY(col_text(*previous, 1));
        diff.against = against;
    }
    diff.lines = version_diff_lines(previous_html, html);
    return std::optional<VersionDiff>(std::move(diff));
}

StoreResult<std::optional<std::int64_t>> SqliteStore::restore_version(std::int64_t app_id,
                                                                      std::int64_t version_row_id) {
    auto conn = lock_store_for_owner();
    TRY(ensure_editable(*conn, app_id));
    auto row = TRY(conn->query_opt(kRestorable, {version_row_id, app_id}));
    if (!row) return std::optional<std::int64_t>();
    std::int64_t version = 0;
    std::string title, prompt, html, request, provider, model;
    version = TRY(col_int(*row, 0));
    title = TRY(col_text(*row, 1));
    prompt = TRY(col_text(*row, 2));
    html = TRY(col_text(*row, 3));
    request = TRY(col_text(*row, 4));
    provider = TRY(col_text(*row, 5));
    model = TRY(col_text(*row, 6));
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    if (auto ok =
            conn->execute(kRestoreApp, {app_id, title, prompt, normalize_prompt(prompt), html, now_secs()});
        !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = record_version(*conn, app_id, "restored", request, provider, model, version); !ok) {
        return std::unexpected(ok.error());
    }
    TRY(tx.commit());
    return std::optional<std::int64_t>(version);
}

StoreResult<std::optional<std::int64_t>> SqliteStore::step_version(std::int64_t app_id, std::int64_t step) {
    std::optional<std::int64_t> remembered;
    if (auto value = meta_get(remembered_key(app_id))) remembered = parse_i64(*value);

    std::int64_t target_version = 0;
    {
        auto conn = lock_store_for_owner();
        TRY(ensure_editable(*conn, app_id));
        auto app = TRY(conn->query_opt(kLiveTitleHtml, {app_id}));
        if (!app) return std::optional<std::int64_t>();
        std::string title, html;
        title = TRY(col_text(*app, 0));
        html = TRY(col_text(*app, 1));
        auto rows = TRY(conn->query(kStepList, {app_id}));

        struct Entry {
            std::int64_t id, version;
            bool matches;
        };
        std::vector<Entry> list;
        for (const Row& row : rows) {
            Entry e{};
            std::string v_title, v_html;
            e.id = TRY(col_int(row, 0));
            e.version = TRY(col_int(row, 1));
            v_title = TRY(col_text(row, 2));
            v_html = TRY(col_text(row, 3));
            e.matches = v_title == title && v_html == html;
            list.push_back(e);
        }
        const auto count = static_cast<std::int64_t>(list.size());
        std::int64_t position = count;
        for (std::int64_t i = 0; i < count; ++i) {
            if (remembered && list[static_cast<std::size_t>(i)].version == *remembered &&
                list[static_cast<std::size_t>(i)].matches) {
                position = i;
                break;
            }
        }
        if (position == count) {
            for (std::int64_t i = count - 1; i >= 0; --i) {
                if (list[static_cast<std::size_t>(i)].matches) {
                    position = i;
                    break;
                }
            }
        }
        // A step that overflows would be far outside the list anyway.
        if (step < -count - 1 || step > count + 1) return std::optional<std::int64_t>();
        const std::int64_t target = position + step;
        if (target < 0 || target >= count) return std::optional<std::int64_t>();
        const Entry& chosen = list[static_cast<std::size_t>(target)];
        auto tx = TRY(RollbackUnlessDone::begin(*conn));
        TRY(apply_version(*conn, app_id, chosen.id));
        TRY(tx.commit());
        target_version = chosen.version;
    }
    meta_set(remembered_key(app_id), std::to_string(target_version));
    return std::optional<std::int64_t>(target_version);
}

}  // namespace brelin
