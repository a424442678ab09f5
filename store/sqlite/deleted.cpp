// Deleting and restoring apps and versions, purging them, and removing apps for good.

#include "base/clock.hpp"
#include "base/try.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/versions.hpp"

namespace brelin {
namespace {

constexpr std::string_view kLiveTitle =
    "SELECT title FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
// Checks neither owner nor state: delete_current first finds the app through kLiveTitle under the
// same lock.
constexpr std::string_view kDeleteVersion = "UPDATE app_versions SET deleted_at = ?2 WHERE id = ?1";
constexpr std::string_view kDeleteAppSoft = "UPDATE apps SET deleted_at = ?2 WHERE id = ?1";
// Two kinds of entry in one list: a deleted app, with NULL version columns and the count of all
// its versions, and a deleted version of an app that is still live, with count 0. Deleted versions
// of a deleted app are not listed apart. ORDER BY 6 sorts the whole union by deleted_at, newest
// first.
constexpr std::string_view kDeletedItems =
    "SELECT id, NULL, NULL, title, prompt, deleted_at, "
    "(SELECT count(*) FROM app_versions v WHERE v.app_id = apps.id) "
    "FROM apps WHERE owner = owner() AND deleted_at IS NOT NULL "
    "UNION ALL "
    "SELECT v.app_id, v.id, v.version, v.title, v.prompt, v.deleted_at, 0 "
    "FROM app_versions v JOIN apps a ON a.id = v.app_id "
    "WHERE a.owner = owner() AND v.deleted_at IS NOT NULL AND a.deleted_at IS NULL "
    "ORDER BY 6 DESC";
constexpr std::string_view kAppDeleted =
    "SELECT deleted_at IS NOT NULL FROM apps WHERE id = ?1 AND owner = owner()";
// The app_id condition keeps a version id of another app from matching; restore_deleted has
// already checked the owner through kAppDeleted.
constexpr std::string_view kDeletedVersion =
    "SELECT id, version FROM app_versions WHERE id = ?1 AND app_id = ?2 AND deleted_at IS NOT NULL";
// Does not look at deleted_at, so it can also give a version that is still live.
constexpr std::string_view kHighestVersion =
    "SELECT id, version FROM app_versions WHERE app_id = ?1 ORDER BY version DESC LIMIT 1";
constexpr std::string_view kHighestLiveNumber =
    "SELECT coalesce(max(version), 0) FROM app_versions WHERE app_id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kUndeleteApp = "UPDATE apps SET deleted_at = NULL WHERE id = ?1";
constexpr std::string_view kUndeleteVersion = "UPDATE app_versions SET deleted_at = NULL WHERE id = ?1";
constexpr std::string_view kPurgeVersion =
    "DELETE FROM app_versions WHERE id = ?1 AND app_id = ?2 AND deleted_at IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM apps WHERE id = ?2 AND owner = owner())";
constexpr std::string_view kPurgeApp =
    "DELETE FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NOT NULL";
constexpr std::string_view kPurgeAllApps =
    "DELETE FROM apps WHERE owner = owner() AND deleted_at IS NOT NULL";
constexpr std::string_view kPurgeAllVersions =
    "DELETE FROM app_versions WHERE deleted_at IS NOT NULL "
    "AND app_id IN (SELECT id FROM apps WHERE owner = owner())";
constexpr std::string_view kDeleteApp = "DELETE FROM apps WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kClearApps = "DELETE FROM apps WHERE owner = owner()";

// The row id and number of a version row, or none.
StoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> version_pair(Db& db, std::string_view sql,
                                                                               const Params& params) {
    auto row = TRY(db.query_opt(sql, params));
    if (!row) return std::optional<std::pair<std::int64_t, std::int64_t>>();
    std::pair<std::int64_t, std::int64_t> out;
    out.first = TRY(col_int(*row, 0));
    out.second = TRY(col_int(*row, 1));
    return std::optional(out);
}

}  // namespace

// Deletes the newest live version and moves the app to the one before it. With live versions 1, 2
// and 3, version 3 is marked deleted, 2 is applied and `promoted` is 2. With only version 1, the
// app is marked deleted as well and `promoted` is not set. A missing, foreign or already deleted
// app gives an empty optional.
StoreResult<std::optional<DeleteOutcome>> SqliteStore::delete_current(std::int64_t app_id) {
    auto conn = lock_store_for_owner();
    auto row = TRY(conn->query_opt(kLiveTitle, {app_id}));
    if (!row) return std::optional<DeleteOutcome>();
    DeleteOutcome outcome;
    outcome.app_id = app_id;
    outcome.title = TRY(col_text(*row, 0));
    TRY(ensure_editable(*conn, app_id));

    const std::int64_t now = now_secs();
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    // Having no live version is not a failure: version_id is not set, and the app itself is marked
    // deleted below.
    auto newest = latest_live_version(*conn, app_id);
    if (newest) {
        TRY(conn->execute(kDeleteVersion, {newest->first, now}));
        outcome.version_id = newest->first;
    } else if (!newest.error().is_no_rows()) {
        return std::unexpected(newest.error());
    }
    // Asked again after the update, so that the version just marked deleted no longer counts.
    auto promoted = latest_live_version(*conn, app_id);
    if (promoted) {
        TRY(apply_version(*conn, app_id, promoted->first));
        outcome.promoted = promoted->second;
    } else if (promoted.error().is_no_rows()) {
        TRY(conn->execute(kDeleteAppSoft, {app_id, now}));
    } else {
        return std::unexpected(promoted.error());
    }
    TRY(tx.commit());
    return std::optional(std::move(outcome));
}

StoreResult<std::vector<DeletedItem>> SqliteStore::deleted_items() {
    auto rows = TRY(lock_store_for_owner()->query(kDeletedItems));
    std::vector<DeletedItem> items;
    items.reserve(rows.size());
    for (const Row& row : rows) {
        DeletedItem item;
        item.app_id = TRY(col_int(row, 0));
        item.version_id = TRY(col_opt_int(row, 1));
        item.version = TRY(col_opt_int(row, 2));
        item.title = TRY(col_text(row, 3));
        item.prompt = TRY(col_text(row, 4));
        item.deleted_at = TRY(col_int(row, 5));
        item.versions = TRY(col_int(row, 6));
        items.push_back(std::move(item));
    }
    return items;
}

// With a version row id, that deleted version comes back, along with its app if the app is deleted
// too. Without one, the app must be deleted and comes back with its highest-numbered version, if
// it has one. A request that does not fit gives an empty optional.
StoreResult<std::optional<std::string>> SqliteStore::restore_deleted(
    std::int64_t app_id, std::optional<std::int64_t> version_row_id) {
    using Restored = std::optional<std::string>;
    auto conn = lock_store_for_owner();
    // Every early return below rolls back: nothing was changed, or a failure undoes what was.
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    auto state = TRY(conn->query_opt(kAppDeleted, {app_id}));
    if (!state) return Restored();
    bool app_deleted = false;
    app_deleted = TRY(col_bool(*state, 0));

    std::optional<std::pair<std::int64_t, std::int64_t>> chosen;
    if (version_row_id) {
        chosen = TRY(version_pair(*conn, kDeletedVersion, {*version_row_id, app_id}));
        if (!chosen) return Restored();
    } else if (app_deleted) {
        chosen = TRY(version_pair(*conn, kHighestVersion, {app_id}));
    } else {
        return Restored();
    }
    std::int64_t highest_live = 0;
    // Read before the undelete below; afterwards the restored version would count as live and
    // could never exceed it.
    highest_live = TRY(conn->first_int(kHighestLiveNumber, {app_id}));

    if (app_deleted) {
        TRY(conn->execute(kUndeleteApp, {app_id}));
    }
    if (chosen) {
        TRY(conn->execute(kUndeleteVersion, {chosen->first}));
        // The app takes on the restored version only if it is the newest: with 2 the highest live,
        // restoring 3 applies it, while restoring 1 just makes it live again. With no live version
        // the highest is 0, so version 1 is applied.
        if (chosen->second > highest_live) {
            TRY(apply_version(*conn, app_id, chosen->first));
        }
    }
    std::string title;
    title = TRY(app_title_by_id(*conn, app_id));
    TRY(tx.commit());
    return Restored(std::move(title));
}

// Both statements demand that deleted_at is set, so a live app or version is left alone and the
// answer is false, as it is for a missing or foreign one.
StoreResult<bool> SqliteStore::purge(std::int64_t app_id, std::optional<std::int64_t> version_row_id) {
    auto conn = lock_store_for_owner();
    auto removed = TRY(version_row_id ? conn->execute(kPurgeVersion, {*version_row_id, app_id})
                                      : conn->execute(kPurgeApp, {app_id}));
    return removed > 0;
}

StoreResult<std::int64_t> SqliteStore::purge_all() {
    auto conn = lock_store_for_owner();
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    std::int64_t apps = 0;
    std::int64_t versions = 0;
    // Apps go first, so the second statement meets only versions of the apps that are left. The
    // sum therefore leaves out versions that belonged to a purged app.
    apps = TRY(conn->execute(kPurgeAllApps));
    versions = TRY(conn->execute(kPurgeAllVersions));
    TRY(tx.commit());
    return apps + versions;
}

// Unlike purge, this removes the app whether or not it was marked deleted.
StoreResult<bool> SqliteStore::delete_app(std::int64_t app_id) {
    auto removed = TRY(lock_store_for_owner()->execute(kDeleteApp, {app_id}));
    return removed > 0;
}

// Removes live and deleted apps alike; having none is a success.
StoreResult<void> SqliteStore::clear_apps() {
    TRY(lock_store_for_owner()->execute(kClearApps));
    return {};
}

}  // namespace brelin
